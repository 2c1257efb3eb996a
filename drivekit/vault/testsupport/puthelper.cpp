// One Put on a store, for the tests that watch or break its system calls:
//   vault_put_helper STORE PATH DATA [OLD]
// Exit 0 when the Put succeeded; 10 when it failed and Get still gives OLD
// (or nothing when OLD is "-"); 11 when it failed and Get gives anything
// else; 2 when the store does not open. It prints nothing, so a test may
// make every write fail.
#include <string>

#include "drivekit/vault/jsonbackend.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  auto b = vault::NewJSONBackend(argv[1]);
  if (!b) return 2;
  vault::StorageRecord rec;
  rec.Path = argv[2];
  rec.Data = vault::SecureBytes(std::string_view(argv[3]));
  if (!(*b)->Put(base::Deadline(), rec)) return 0;
  std::string old = argc > 4 ? argv[4] : "-";
  auto got = (*b)->Get(base::Deadline(), argv[2]);
  if (old == "-") return !got && got.error().Is(vault::ErrNotFound) ? 10 : 11;
  return got && got->Data.view() == old ? 10 : 11;
}
