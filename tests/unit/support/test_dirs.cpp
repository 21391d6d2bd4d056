/*
 * Answers the tests' source and build folders from two macros.
 */
#include "support/test_dirs.hpp"

const char* ondrel_test_source_dir() { return ONDREL_TEST_SOURCE_DIR_PATH; }
const char* ondrel_test_binary_dir() { return ONDREL_TEST_BINARY_DIR_PATH; }
