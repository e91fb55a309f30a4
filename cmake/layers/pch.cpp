// Carries a group of targets' shared precompiled headers; it compiles to nothing.
