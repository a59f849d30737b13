#include "ssh/secret.h"

#include <openssl/crypto.h>

namespace quorvane::ssh {

void Secret::wipe() {
  // The whole capacity: a shorter text may have left older bytes behind its end.
  if (text_.capacity() > 0) OPENSSL_cleanse(text_.data(), text_.capacity());
  text_.clear();
}

}  // namespace quorvane::ssh
