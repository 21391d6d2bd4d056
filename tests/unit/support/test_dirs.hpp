#pragma once

// The source folder and the build folder of the tests, for the programs,
// scripts and files they use. They are known at run time, from one file
// compiled with them, rather than written into every test file: a compiler
// cache then serves the tests' objects to every clone and worktree, whose
// folders differ. (Outside the project's namespaces: a namespace here
// would hide GoogleTest's own `testing` from code inside `ondrel`.)
const char* ondrel_test_source_dir();
const char* ondrel_test_binary_dir();

#define ONDREL_TEST_SOURCE_DIR (::ondrel_test_source_dir())
#define ONDREL_TEST_BINARY_DIR (::ondrel_test_binary_dir())
