// The precompiled GoogleTest headers of the checking build need a file to
// belong to; it has nothing of its own.
