#include "features/desktop/attachments.hpp"

namespace ondrel {

Json FileContent::to_json() const {
  Json j = Json::object();
  j["kind"] = kind;
  j["mime"] = mime;
  j["content"] = content;
  j["size"] = size;
  return j;
}

}  // namespace ondrel
