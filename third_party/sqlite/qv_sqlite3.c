/* Hidden visibility for every public symbol of our SQLite copy (see CMakeLists.txt). */
#define SQLITE_API __attribute__((visibility("hidden")))
#include "sqlite3.c"
