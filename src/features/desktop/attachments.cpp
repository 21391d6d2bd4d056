/*
 * Writes a file's content record as JSON through write_record.
 */
#include "features/desktop/attachments.hpp"

namespace ondrel {

Json FileContent::to_json() const { return write_record(*this); }

}  // namespace ondrel
