/*
 * The not-found error is the system error ENOENT.
 */
#include "db/db.h"

#include <cerrno>

namespace ostrel::db {

const error ErrNotFound = errors::Errno(ENOENT);

}  // namespace ostrel::db
