// The unit templates of packaging/, filled in as the install step fills them, pass
// `systemd-analyze verify`; the polkit rule grants the monitor's account exactly the start, stop
// and restart of the engine's unit (run by node against polkit's rule interface).
#include "tests/support/ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace tess::test;

namespace
{

TEST(Packaging, UnitFilesVerify)
{
    TempFolder folder;
    for (const char* program : {"TessalineEngine", "TessalineMonitor"})
        std::filesystem::create_symlink(BuiltProgram(program), folder.Path() + "/" + program);
    const std::map<std::string, std::string> values = UnitValues("Tessaline_Test", folder.Path());
    WriteFile(folder.Path() + "/Tessaline_Test.service",
              FillTemplate(SourcePath("packaging/TessalineEngine.service.in"), values));
    const std::string monitor = FillTemplate(SourcePath("packaging/TessalineMonitor.service.in"), values);
    WriteFile(folder.Path() + "/Tessaline_Test_Monitor.service", monitor);
    // Every value filled in (comments may mention the marks).
    EXPECT_EQ(CommandOutput("grep -v '^#' '" + folder.Path() + "/Tessaline_Test_Monitor.service' | grep -c @"), "0\n");
    EXPECT_NE(monitor.find("After=Tessaline_Test.service"), std::string::npos);

    int status = -1;
    std::string output = CommandOutput("cd '" + folder.Path() +
                                           "' && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "
                                           "Tessaline_Test.service Tessaline_Test_Monitor.service 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << output;
}

TEST(Packaging, PolkitRuleGrantsOnlyTheEngineUnit)
{
    TempFolder folder;
    const std::string rule = FillTemplate(SourcePath("packaging/50-tessaline-monitor.rules.in"),
                                          {{"SERVICE_NAME", "Tessaline_Test"}, {"USER", "tessaline"}});
    WriteFile(folder.Path() + "/rule.js", rule);
    // polkit's rule interface, as far as the rule uses it.
    WriteFile(folder.Path() + "/check.js", R"(
const fs = require('fs');
let rules = [];
const polkit = { Result: { YES: 'yes', NO: 'no', NOT_HANDLED: null }, addRule: f => rules.push(f) };
eval(fs.readFileSync(process.argv[2], 'utf8'));
function ask(id, user, unit, verb) {
  const action = { id: id, lookup: k => ({ unit: unit, verb: verb })[k] };
  for (const r of rules) { const a = r(action, { user: user }); if (a) return a; }
  return 'none';
}
const m = 'org.freedesktop.systemd1.manage-units';
console.log([
  ask(m, 'tessaline', 'Tessaline_Test.service', 'start'),
  ask(m, 'tessaline', 'Tessaline_Test.service', 'stop'),
  ask(m, 'tessaline', 'Tessaline_Test.service', 'restart'),
  ask(m, 'tessaline', 'Tessaline_Test.service', 'kill'),
  ask(m, 'tessaline', 'sshd.service', 'stop'),
  ask(m, 'intruder', 'Tessaline_Test.service', 'stop'),
  ask('org.freedesktop.systemd1.manage-unit-files', 'tessaline', 'Tessaline_Test.service', 'enable'),
].join(' '));
)");
    int status = -1;
    std::string output =
        CommandOutput("node '" + folder.Path() + "/check.js' '" + folder.Path() + "/rule.js' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "yes yes yes none none none none\n");
}

} // namespace
