// The precompiled headers of the tests need a file to belong to; it has
// nothing of its own.
