// Takes ids from the counter "item" of an existing test database, each inside an exclusive
// transaction, and prints them one a line: database_counter_peer <file> <count>. It starts
// taking ids once the file <file>.go exists, so that two peers start together.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tests/database/testdatabase.h"

int main(int argc, char** argv) {
  using namespace kestrix;
  if (argc != 3) {
    return 2;
  }
  test::TEvents events;
  TPtr<test::TTestDatabase> db = new test::TTestDatabase(false, events);
  db->SetBusyTimeout(60000);
  db->Open(TFileDesc::SFromPath(TString::FromUtf8(argv[1])));
  std::puts("ready");
  std::fflush(stdout);
  const std::string gate = std::string(argv[1]) + ".go";
  while (access(gate.c_str(), F_OK) != 0) {
    usleep(1000);
  }
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    TDbTransactionScope scope(db.Get());
    const int32_t id = db->InsertItem();
    scope.Commit();
    std::printf("%d\n", id);
  }
  std::fflush(stdout);
  return 0;
}
