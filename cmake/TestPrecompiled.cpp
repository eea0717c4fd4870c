// The one source of the target that holds the test executables' shared precompiled header.
