// The precompiled headers of the system's own code need a file to belong to;
// it has nothing of its own.
