// TestNext: walks testnextprog through eleven source-level steps and checks
// the line reached after each.
#include <system_error>

#include "_helper/helper.h"
#include "platform/gosym/go_symbol_table.h"
#include "platform/path.h"
#include "proctl/proctl_linux_amd64.h"
#include "proctl/proctl_test.h"

namespace proctl {

using helper::assertNoError;
using helper::currentLineNumber;
using helper::WithTestProcess;

namespace {

// One expected step: the source line the tracee stands on before Next, and the line it must stand
// on after it.
struct nextTest {
  int begin, end;
};

}  // namespace

void TestNext(ScenarioContext& ctx) {
  const nextTest testcases[] = {
      {17, 19}, {19, 20}, {20, 22}, {22, 19}, {19, 20}, {20, 22},
      {22, 19}, {19, 25}, {25, 26}, {26, 30}, {30, 31},
  };
  auto [fp, err] = platform::AbsolutePath("../_fixtures/testnextprog.go");
  if (err) ctx.Fatal(err);

  WithTestProcess("../_fixtures/testnextprog", ctx, [&](DebuggedProcess& p) {
    const uint64_t pc = p.GoSymTable->LineToPC(fp, testcases[0].begin);
    auto [bp, err] = p.Break(pc);
    assertNoError(err, ctx, "Break() returned an error");
    assertNoError(p.Continue(), ctx, "Continue() returned an error");

    for (const nextTest& tc : testcases) {
      // In the first round this checks where Continue stopped; later it reads again the line the
      // previous step ended on.
      int ln = currentLineNumber(p, ctx);
      if (ln != tc.begin) ctx.Fatalf("Program not stopped at correct spot expected %d was %d", tc.begin, ln);
      assertNoError(p.Next(), ctx, "Next() returned an error");
      ln = currentLineNumber(p, ctx);
      if (ln != tc.end) ctx.Fatalf("Program did not continue to correct next location expected %d was %d", tc.end, ln);
    }
  });
}

}  // namespace proctl
