// Carries the tests' precompiled headers; it compiles to nothing.
