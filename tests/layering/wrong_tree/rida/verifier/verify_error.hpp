// Beneath the others and including none of them: no part of the circle.
#pragma once
