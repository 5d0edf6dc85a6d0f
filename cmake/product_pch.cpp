// The precompiled headers of the Windows build need a file to belong to; it
// has nothing of its own.
