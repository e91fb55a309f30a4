// Carries the precompiled headers shared by the layers of src/; it compiles to nothing.
