"""Static checks of RIDA programs before they run."""

__all__ = ["verify", "verify_source"]

def verify(bytecode: bytes) -> None:
    """Run the default verifier over KRBC bytes.

    Raises `ValueError` if the bytecode cannot be decoded ("decode error: ...") or on the first
    violation ("<Variant>: <description>")."""

def verify_source(source: str) -> None:
    """Assemble `.krasm` source and run the default verifier on the result.

    Raises `ValueError` on assembly failure (the assembler's message) or on any violation."""
