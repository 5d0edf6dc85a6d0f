// Nothing of its own: the DLL only proves that a library's Windows imports
// all resolve.
