#include "framework/platform/guid.h"

#include <uuid/uuid.h>

namespace kovira {

std::string NewGuidText() {
  // libuuid takes the bytes from getrandom (or /dev/urandom) and sets the version 4 and variant bits.
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text, 36);
}

}  // namespace kovira
