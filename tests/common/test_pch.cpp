// The source of the tests' precompiled header (tests/CMakeLists.txt): the
// header is its product; this file adds nothing of its own.
