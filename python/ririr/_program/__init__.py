"""The front end's parts: `ririr.program` is the public face."""
