// Starts the real qo_agent in private temporary installations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/wxsqlite3.h>

#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"
#include "tarn_test/wait.h"
#include "zipwriter.h"

using namespace std::chrono_literals;
using qoatest::WriteZip;
using qoatest::ZipItem;

namespace {

using tarn_test::CountOf;
using tarn_test::ReadFile;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

// True while the process exists and is not a zombie.
bool Alive(pid_t pid)
{
    // kill with signal 0 only probes the process; any failure, including lack of permission,
    // counts as not alive.
    if (pid <= 0 || ::kill(pid, 0) != 0)
        return false;
    // A probe that succeeds still holds for a zombie, so the state letter in /proc/<pid>/stat
    // decides.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself hold ')', so the last ')' marks its end.
    const size_t close = stat.rfind(')');
    // The state letter follows ") ". In "123 (qo_agent) S 1" the ')' is at index 13, so index 15
    // holds 'S'. An empty or short read fails the bounds test and gives false.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One finished agent run: its exit code (128 plus the signal number when a signal ended it), and
// its standard output and error read back from files.
struct Result {
    int code = -1;
    std::string out, err;
};

// The application module used by most tests: every method prints its name
// and returns the number in the domain variable test.<method> (0 when unset).
const char* const kAppModule = R"LUA(
local M = {}
local function result(name)
  local v = dom:Get("test." .. name)
  return v and tonumber(v) or 0
end
function M.init()
  print("init")
  if dom:Get("test.init.error") then error("init failed: " .. dom:Get("test.init.error")) end
  return result("init")
end
function M.main()
  print("main")
  for i = -3, 3 do if arg[i] then print("arg[" .. i .. "]=" .. arg[i]) end end
  return result("main")
end
function M.shutdown()
  print("shutdown")
  return result("shutdown")
end
return M
)LUA";

// Each test gets a private root folder. Inside it, bin holds symlinks to the built agent and its
// unit-test script, so the agent works out its paths from bin. Tests then add Lua modules and
// packages there.
class AgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The agent's default paths are derived from this folder, as the expected app.path.*
        // values show.
        bin = root + "/bin";
        // Not created here: tests that need it before the run create it, and otherwise the agent
        // creates it.
        work = bin + "/work"; // where the agent puts it by default
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        // A symlink rather than a copy, so the exe path the agent reports is bin/qo_agent.
        ASSERT_EQ(::symlink(QOA_AGENT_PATH, (bin + "/qo_agent").c_str()), 0);
        const std::string unit = std::string(QOA_AGENT_DIR) + "/qoaunit.lua";
        // Unit-test mode (-u) needs this script next to the exe.
        ASSERT_EQ(::symlink(unit.c_str(), (bin + "/qoaunit.lua").c_str()), 0);
    }

    // Background monitors and workers outlive Run, so every pid gathered in cleanup is killed if
    // it still exists.
    void TearDown() override
    {
        for (pid_t pid : cleanup)
            if (Alive(pid))
                ::kill(pid, SIGKILL);
    }

    // Not tarn_test::RunProgram: the agent runs in the root folder and is
    // killed at the limit, so a hang fails the test instead of blocking it.
    Result Run(const std::vector<std::string>& args, const std::string& exe = "qo_agent",
               std::chrono::milliseconds limit = 60s)
    {
        // Both files are truncated by every run, so a Result only ever holds the latest run's
        // output.
        const std::string out = root + "/stdout", err = root + "/stderr";
        // argv[0] is the full path, which the foreground test sees as arg[-1].
        std::vector<std::string> words{bin + "/" + exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        // execv needs a null-terminated array.
        argv.push_back(nullptr);
        // The child does only plain system calls before exec. Codes 120 and 121 mark a failed
        // chdir or exec as opposed to a result from the agent.
        pid_t pid = ::fork();
        if (pid == 0) {
            // Relative paths given to the agent resolve against root, not against bin.
            if (::chdir(root.c_str()) != 0)
                ::_exit(120);
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execv(argv[0], argv.data());
            ::_exit(121);
        }
        // The Result starts with code -1 and is filled only after the child has been reaped.
        Result r;
        int status = 0;
        // The predicate reaps the child without blocking, so the wait can give up at limit instead
        // of hanging.
        const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        // A hung agent is killed and then reaped with a blocking wait. That fills status and
        // leaves no zombie before the failure is recorded.
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "qo_agent did not end in time";
        }
        // Shell convention for exit codes. Exit 4 gives 4, while death by SIGSEGV (11) gives 128 +
        // 11 = 139.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        // Any sanitizer report on stderr fails the test even when the exit code looks right.
        // "runtime error:" is the prefix of undefined-behaviour reports.
        for (const char* sanitizer : {"AddressSanitizer", "LeakSanitizer", "runtime error:"})
            EXPECT_EQ(r.err.find(sanitizer), std::string::npos) << r.err;
        return r;
    }

    // Reads the agent's log from the default work folder. Tests that pass -w pass this same
    // folder, so the path still holds.
    std::string Log(const std::string& name = "qo_agent") { return ReadFile(work + "/" + name + ".log"); }
    // Writes bin/<name>.lua, the module the agent loads for the application of that name.
    void AppModule(const std::string& text = kAppModule, const std::string& name = "qo_agent")
    {
        WriteFile(bin + "/" + name + ".lua", text);
    }

    // Declared before root because root is initialized from dir_, and members are initialized in
    // declaration order.
    tarn_test::TempDir dir_{"qoa_e2e"};
    std::string root = dir_.str(), bin, work;
    // Pids that TearDown must kill if they are still running.
    std::vector<pid_t> cleanup;
};

// Prints "name=<type>:<value>" for each name given after "--".
const char* const kDumpModule = R"LUA(
local M = {}
function M.main()
  local i = 1
  while arg[i] do
    local v = dom:Get(arg[i])
    print(arg[i] .. "=" .. type(v) .. ":" .. tostring(v))
    i = i + 1
  end
  return 0
end
return M
)LUA";

// With no options and only the exe's location to go on, the agent fills the domain from defaults.
TEST_F(AgentTest, StartupDefaultsWithoutOptions)
{
    // The dump module prints each name given after "--" with its Lua type, so an unset variable
    // shows as "nil:nil".
    AppModule(kDumpModule);
    const Result r = Run({"--", "app.path.work", "app.path.bin", "app.path.lib", "app.path.exe", "app.version",
                          "app.name", "app.log.name", "app.name.effective", "app.name.effective.short",
                          "app.path.ini", "app.trace+", "app.fulldump", "app.mode.unittest", "app.background",
                          "app.plugins", "app.trace", "app.startTime", "app.path.ky"});
    // A non-zero code makes the expected lines meaningless, so the test stops here.
    ASSERT_EQ(r.code, 0) << r.err;
    // app.startTime changes on every run, so it is checked for its type only, below.
    const std::string expected[] = {
        "app.path.work=string:" + bin + "/work",
        "app.path.bin=string:" + bin,
        "app.path.lib=string:" + bin + "/lib",
        "app.path.exe=string:" + bin + "/qo_agent",
        "app.version=string:1.2307.41ae0d6",
        "app.name=string:qo_agent",
        "app.log.name=string:qo_agent",
        "app.name.effective=string:qo_agent",
        "app.name.effective.short=string:qoa",
        "app.path.ini=string:" + bin + "/work/qo_agent.ini",
        "app.trace+=string:Appl,Cmd,Srvc,qoa.Heartbeat,qoa.ListenThread,qoa.PluginUtils",
        "app.fulldump=boolean:false",
        "app.mode.unittest=nil:nil",
        "app.background=nil:nil",
        "app.plugins=nil:nil",
        "app.trace=nil:nil",
        "app.path.ky=string:" + bin,
    };
    // The trailing newline stops a value from matching when the real value merely starts with it.
    for (const std::string& line : expected)
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("app.startTime=number:"), std::string::npos);
    // The agent created the default work folder itself, since SetUp does not.
    struct stat st;
    ASSERT_EQ(::stat((bin + "/work").c_str(), &st), 0);
    // Masking with 0777 keeps only the permission bits, so the folder must be private to its
    // owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Settings come from the ini file, the global config and command-line options, and the test checks
// which wins and how each option is parsed.
TEST_F(AgentTest, OptionsSettingsAndDomainVariables)
{
    AppModule(kDumpModule);
    ::mkdir(work.c_str(), 0700);
    // sqlite.config.cache is numeric and arrives as a number. "x1" is not numeric and is expected
    // to be left unset. DumpLevel=2 is expected to switch app.fulldump on.
    WriteFile(work + "/qo_agent.ini",
              "Trace=Foo,Bar\nFIPSMode=0\nDumpLevel=2\nsqlite.config.cache=100\nsqlite.config.bad=x1\n");
    // Named through -d app.path.ini.global below; none of the dumped names come from it.
    WriteFile(root + "/global.conf", "Other=1\n");
    // "-d a.b=c=d" splits at the first '=', so the value keeps "c=d". "=x" and "novalue" are
    // rejected, the quotes around the -t items are removed, and "@" in -l and -c is replaced by
    // each -p plugin.
    const Result r = Run({"-w", work, "-d", "a.b=c=d", "-d", "=x", "-d", "novalue", "-d",
                          "app.path.ini.global=" + root + "/global.conf", "-t", "'Appl',\"Cmd\"", "-p", "x,y", "-l",
                          "/lua/@/?.lua;/common/?.lua", "-c", "/c/@.so", "-u", root + "/missing.lua", "--",
                          "a.b", "app.trace", "app.plugins", "app.lua.path", "app.lua.cpath", "app.trace+",
                          "app.fipsmode", "app.fulldump", "sqlite.config.cache", "sqlite.config.bad",
                          "app.mode.unittest", "app.path.work"});
    // The missing -u script is reported on stderr, yet the run still succeeds and main still runs.
    ASSERT_EQ(r.code, 0) << r.err;
    // Each -l template is expanded once per plugin, so "/common/?.lua", which has no "@", appears
    // twice for the plugins x and y. The ini's Trace ends up in app.trace+, while -t sets
    // app.trace.
    const std::string expected[] = {
        "a.b=string:c=d",
        "app.trace=string:Appl,Cmd",
        "app.plugins=string:x,y",
        "app.lua.path=string:/lua/x/?.lua;/lua/y/?.lua;/common/?.lua;/common/?.lua",
        "app.lua.cpath=string:/c/x.so;/c/y.so",
        "app.trace+=string:Foo,Bar",
        "app.fipsmode=string:0",
        "app.fulldump=boolean:true",
        "sqlite.config.cache=number:100",
        "sqlite.config.bad=nil:nil",
        "app.mode.unittest=nil:nil",
        "app.path.work=string:" + work,
    };
    for (const std::string& line : expected)
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
    // Both malformed -d values give the same message and are skipped without ending the run.
    EXPECT_NE(r.err.find("Ignoring invalid domain variable specification '=x': expected name=value format\n"),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Ignoring invalid domain variable specification 'novalue': expected name=value format\n"),
              std::string::npos);
    EXPECT_NE(r.err.find(root + "/missing.lua: not found"), std::string::npos) << r.err;
}

// Launched through a second symlink name, the agent keeps app.name but takes its log name,
// effective name and ini file from that name. The short name becomes "zuba" instead of "qoa".
TEST_F(AgentTest, SecondProductNames)
{
    AppModule(kDumpModule);
    // Same binary, different exe name.
    ASSERT_EQ(::symlink(QOA_AGENT_PATH, (bin + "/zub_agent").c_str()), 0);
    const Result r = Run({"--", "app.name", "app.log.name", "app.name.effective", "app.name.effective.short",
                          "app.path.ini"},
                         "zub_agent");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{"app.name=string:qo_agent", "app.log.name=string:zub_agent", "app.name.effective=string:zub_agent",
          "app.name.effective.short=string:zuba", std::string("app.path.ini=string:") + bin + "/work/zub_agent.ini"})
        EXPECT_NE(r.out.find(line + "\n"), std::string::npos) << line << "\n" << r.out;
}

// Checks the init, main, shutdown order, how each result becomes the exit code, and how failures
// cut the sequence short.
TEST_F(AgentTest, ForegroundLifeCycle)
{
    AppModule();
    // A module lacking main, to show that init and shutdown still run around the missing step.
    const std::string noMain = "local M = {}\nfunction M.init() print('init') return 0 end\n"
                               "function M.shutdown() print('shutdown') return 0 end\nreturn M\n";
    WriteFile(bin + "/nomain.lua", noMain);
    // Loaded with "-a other" to show that the application name picks the module file.
    WriteFile(bin + "/other.lua", kAppModule);
    // out: exact standard output ("" to skip); absent: text that must not
    // be printed; code -1: any failure.
    struct Case {
        // Label shown by SCOPED_TRACE when the case fails.
        const char* what;
        // Arguments after the exe. The "-d test.*" values set the results the default module
        // returns.
        std::vector<std::string> args;
        std::string out;
        const char* absent;
        int code;
        // Text that must appear on stderr, or null to skip the check.
        const char* err;
    } cases[] = {
        {"all methods in order, words after -- in arg", {"--", "a", "b"},
         "init\nmain\narg[-1]=" + bin + "/qo_agent\narg[0]=qo_agent\narg[1]=a\narg[2]=b\nshutdown\n", nullptr, 0,
         nullptr},
        {"shutdown result is the exit code", {"-d", "test.shutdown=4"}, "", nullptr, 4, nullptr},
        {"main failing skips shutdown", {"-d", "test.main=3"}, "", "shutdown", 3, nullptr},
        // The system keeps 8 bits of an exit status: 256 must not end as 0.
        {"main failing with 256 still fails", {"-d", "test.main=256"}, "", "shutdown", -1, nullptr},
        {"init failing skips the rest", {"-d", "test.init=5"}, "init\n", nullptr, 5, nullptr},
        {"a Lua error is reported", {"-d", "test.init.error=boom"}, "init\n", nullptr, -1, "init failed: boom"},
        {"module without main", {"-a", "nomain"}, "init\nshutdown\n", nullptr, 0, nullptr},
        {"another application name", {"-a", "other", "-d", "test.shutdown=6"}, "", nullptr, 6, nullptr},
        {"missing module", {"-a", "absent"}, "", "init", -1, "module 'absent' not found"},
    };
    // Each case is a fresh run, and the output files are truncated between runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Run(c.args);
        // Negative codes accept any non-zero exit, as for the 256 case, where the code seen
        // depends on how the agent folds it into 8 bits.
        if (c.code >= 0) {
            EXPECT_EQ(r.code, c.code) << r.err;
        } else {
            EXPECT_NE(r.code, 0);
        }
        // Most cases check the code only, so an empty expected output skips the exact comparison.
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        if (c.absent) {
            EXPECT_EQ(r.out.find(c.absent), std::string::npos) << r.out;
        }
        if (c.err) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

// Names from the command line must reach Lua as data. If either string were pasted into Lua
// source, its os.exit would set the exit code.
TEST_F(AgentTest, NamesReachLuaAsStringsNotCode)
{
    AppModule();
    // A name that would close a long bracket and run code if pasted into Lua.
    const Result byName = Run({"-a", "x]]);os.exit(7);--"});
    // Exit code 7 would show that the text after "]]" ran as code.
    EXPECT_NE(byName.code, 7);
    // The error quotes the whole name, brackets included, so it was looked up as a module name.
    EXPECT_NE(byName.err.find("module 'x]]);os.exit(7);--' not found"), std::string::npos) << byName.err;
    // The unit-test path is taken as is (wildcards need no file).
    const Result byPath = Run({"-u", "\");os.exit(9);--*"});
    // Exit code 9 would show the quote closed a Lua string and ran os.exit.
    EXPECT_NE(byPath.code, 9);
    // The trailing '*' makes this a pattern, so an empty match is reported instead of "not found".
    EXPECT_NE(byPath.out.find("no test scripts match"), std::string::npos) << byPath.out << byPath.err;
}

// With -u the agent runs test scripts in place of main, but init and shutdown still run.
TEST_F(AgentTest, UnitTestModeRunsScriptsInsteadOfMain)
{
    AppModule();
    ::mkdir((root + "/t").c_str(), 0755);
    // testDom shows that test scripts see the same domain as the application.
    WriteFile(root + "/t/pass.lua", "function testAdd() assertEquals(1 + 1, 2) end\n"
                                    "function testDom() assertEquals(dom:Get('app.name'), 'qo_agent') end\n");
    WriteFile(root + "/t/fail.lua", "function testWrong() assertEquals(1, 2) end\n");
    Result r = Run({"-u", root + "/t/pass.lua"});
    // One file, two passing tests: exit code 0.
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Ran 2 tests, 0 failures"), std::string::npos) << r.out;
    // A line of its own: the paths printed hold the temporary folder's name, which may hold "main".
    EXPECT_EQ(("\n" + r.out).find("\nmain\n"), std::string::npos) << r.out;
    // Shutdown still runs in unit-test mode.
    EXPECT_NE(r.out.find("shutdown"), std::string::npos);

    // The wildcard picks up both files, so 2 + 1 = 3 tests with one failure, and the run exits
    // with 1.
    r = Run({"-u", root + "/t/*.lua"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Ran 3 tests, 1 failures"), std::string::npos) << r.out;
    // Each failure is named as "<script path>:<test function>".
    EXPECT_NE(r.out.find("FAIL " + root + "/t/fail.lua:testWrong"), std::string::npos) << r.out;
}

// With FIPSMode=1 the agent refuses to start until both the provider library and its configuration
// exist, checking them in that order.
TEST_F(AgentTest, FipsModeFailsClosedWithoutTheProvider)
{
    AppModule();
    ::mkdir(work.c_str(), 0700);
    // The ini sits in the work folder, so the folder is created first.
    WriteFile(work + "/qo_agent.ini", "FIPSMode=1\n");
    // First run: bin/lib/fips.so is absent.
    Result r = Run({"-w", work});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(Log().find("FIPS library doesn't exist"), std::string::npos) << Log();
    // The application module never started, because init was not printed.
    EXPECT_EQ(r.out.find("init"), std::string::npos);

    ::mkdir((bin + "/lib").c_str(), 0755);
    // An empty file passes the existence check, so the next missing piece, the configuration file,
    // is what gets reported.
    WriteFile(bin + "/lib/fips.so", "");
    r = Run({"-w", work});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(Log().find("FIPS configuration file doesn't exist"), std::string::npos) << Log();
}

// --- background runs -------------------------------------------------------

// Records each worker start in <work>/starts; main's result comes from the
// number of lines there (test.crashes: the first N workers kill themselves
// with SIGSEGV; test.main: every main returns that value).
const char* const kBackgroundModule = R"LUA(
local M = {}
local work = dom:Get("app.path.work")
local function append(file, text)
  local f = assert(io.open(work .. "/" .. file, "a")); f:write(text, "\n"); f:close()
end
local function count(file)
  local n = 0
  local f = io.open(work .. "/" .. file, "r")
  if f then for _ in f:lines() do n = n + 1 end f:close() end
  return n
end
function M.main()
  local stat = assert(io.open("/proc/self/stat")):read("*l")
  local pid = stat:match("^(%d+)")
  append("starts", pid)
  if count("starts") <= tonumber(dom:Get("test.crashes") or "0") then
    os.execute("kill -SEGV " .. pid)
  end
  return tonumber(dom:Get("test.main") or "0")
end
function M.shutdown()
  append("events", "shutdown")
  local pause = tonumber(dom:Get("test.shutdownPause") or "0")
  if pause > 0 then os.execute("sleep " .. pause) end
  return 0
end
return M
)LUA";

// Runs the agent with -b, so the launch returns while a monitor process keeps starting workers.
// Every worker runs kBackgroundModule and records its pid in work/starts.
class BackgroundTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        // Every background test uses the module that records worker starts.
        AppModule(kBackgroundModule);
        // The pid files go here, named <display name>.pid.
        run = root + "/run";
        ::mkdir(run.c_str(), 0755);
        ::mkdir(work.c_str(), 0700);
    }

    std::vector<std::string> Args(std::vector<std::string> extra = {})
    {
        // delayUnit=10 keeps restarts fast. The logs checked below show the delay doubling from
        // it: 10 ms before restart 1, 20 ms before restart 2, and 10 * 2^6 = 640 ms before restart
        // 7. The init script exists only where a test writes it.
        std::vector<std::string> a{"-b", "-w", work, "-d", "app.path.run=" + run, "-d", "app.restart.delayUnit=10",
                                   "-d", "app.path.initScript=" + root + "/init.sh"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Polls the pid file until it holds a positive number. A missing or partly written file gives
    // 0 from atoi, so polling goes on. The monitor is registered for TearDown.
    pid_t MonitorPid(const std::string& name = "qo_agent")
    {
        pid_t pid = 0;
        WaitFor([&] {
            pid = static_cast<pid_t>(std::atoi(ReadFile(run + "/" + name + ".pid").c_str()));
            return pid > 0;
        });
        if (pid > 0)
            cleanup.push_back(pid);
        // 0 when the file never appeared in time, which callers catch with ASSERT_GT.
        return pid;
    }

    // Each line of work/starts is one worker's pid, as the module wrote it from the first field of
    // /proc/self/stat.
    std::vector<pid_t> Workers()
    {
        std::vector<pid_t> pids;
        // A missing file yields no lines and so an empty list.
        std::istringstream in(ReadFile(work + "/starts"));
        for (std::string line; std::getline(in, line);)
            pids.push_back(static_cast<pid_t>(std::atoi(line.c_str())));
        // Every listed worker is registered so TearDown can kill any still alive. The list may
        // repeat across calls.
        for (pid_t p : pids)
            cleanup.push_back(p);
        return pids;
    }

    std::string run;
};

// SIGTERM to the monitor makes the worker run shutdown and exit 0. The monitor then removes its
// pid file and ends without a restart.
TEST_F(BackgroundTest, SigtermStopsWorkerThenMonitor)
{
    // The launching process ends with 0 once the monitor is started, so Run returns quickly.
    const Result launch = Run(Args());
    ASSERT_EQ(launch.code, 0) << launch.err;
    const pid_t monitor = MonitorPid();
    ASSERT_GT(monitor, 0);
    ASSERT_TRUE(WaitFor([&] { return Workers().size() == 1; }));
    const pid_t worker = Workers()[0];
    // The worker is a process of its own, not the monitor.
    EXPECT_NE(worker, monitor);
    EXPECT_TRUE(Alive(worker));

    ASSERT_EQ(::kill(monitor, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); })) << Log();
    // Checked only after the monitor is gone, so the monitor does not end before its worker.
    EXPECT_FALSE(Alive(worker));
    // Exactly one shutdown, from the one worker.
    EXPECT_EQ(ReadFile(work + "/events"), "shutdown\n");
    EXPECT_FALSE(tarn_test::FileExists(run + "/qo_agent.pid"));
    const std::string log = Log();
    // Signal 15 is SIGTERM.
    EXPECT_NE(log.find("sigwait(): caught signal 15"), std::string::npos) << log;
    EXPECT_NE(log.find("Child process exited with status 0 (exit 0)"), std::string::npos) << log;
    // The stopped worker is not replaced.
    EXPECT_EQ(Workers().size(), 1u);
    // "Delaying" appears only before a restart, so its absence shows no restart was scheduled.
    EXPECT_EQ(log.find("Delaying"), std::string::npos) << log;
}

// With test.crashes=2 the first two workers send themselves SIGSEGV. The third sees count 3 > 2
// and keeps running.
TEST_F(BackgroundTest, CrashingWorkerIsRestartedWithBackOff)
{
    const Result launch = Run(Args({"-d", "test.crashes=2"}));
    ASSERT_EQ(launch.code, 0) << launch.err;
    const pid_t monitor = MonitorPid();
    ASSERT_GT(monitor, 0);
    // Three starts: two crashed workers and one survivor.
    ASSERT_TRUE(WaitFor([&] { return Workers().size() == 3; })) << Log();
    // A short pause shows that no fourth start follows the survivor.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Workers().size(), 3u);
    EXPECT_TRUE(Alive(Workers()[2]));

    std::string log = Log();
    // Exactly two crash lines, one per crashed worker.
    EXPECT_EQ(CountOf(log, "Child process crashed with status 11 (signal 11: Segmentation fault)"), 2u) << log;
    EXPECT_NE(log.find("Delaying 10ms before restart 1"), std::string::npos) << log;
    // The second delay is twice the first, 2 * 10 ms.
    EXPECT_NE(log.find("Delaying 20ms before restart 2"), std::string::npos) << log;
    // A crash report is written under work/diag and names the signal.
    const std::string report = ReadFile(work + "/diag/qo_agent.mdmp");
    EXPECT_NE(report.find("signal: 11"), std::string::npos) << report;

    ASSERT_EQ(::kill(monitor, SIGTERM), 0);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }));
    EXPECT_FALSE(tarn_test::FileExists(run + "/qo_agent.pid"));
}

// Eight quick failures end the monitor. The first case, qo_agent, also runs the driver stop
// script, while zub_agent does not.
TEST_F(BackgroundTest, RestartStormStopsTheMonitor)
{
    // Every worker ends at once with 3: the driver stop runs for the agent
    // (short name qoa) and not for the second product (zuba).
    WriteFile(root + "/init.sh", "#!/bin/sh\necho \"$1\" >> " + root + "/driver\n");
    ::chmod((root + "/init.sh").c_str(), 0755);
    // The zub_agent case needs its own exe name.
    ASSERT_EQ(::symlink(QOA_AGENT_PATH, (bin + "/zub_agent").c_str()), 0);
    // exe is the name launched, display the name used for its pid and log files, and driverStops
    // the expected count of "stopmod" lines.
    struct Case {
        const char* exe;
        const char* display;
        size_t driverStops;
    } cases[] = {{"qo_agent", "qo_agent", 8}, {"zub_agent", "zub_agent", 0}};
    // Both cases share the work and root folders, so the starts and driver files are removed
    // before each run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        ::unlink((work + "/starts").c_str());
        ::unlink((root + "/driver").c_str());
        // test.main=3 makes every worker's main fail with 3, which counts as a restart-worthy
        // failure.
        const Result launch = Run(Args({"-d", "test.main=3"}), c.exe);
        ASSERT_EQ(launch.code, 0) << launch.err;
        const pid_t monitor = MonitorPid(c.display);
        ASSERT_GT(monitor, 0);
        // The seven delays add up to 10+20+40+80+160+320+640 = 1270 ms, well inside the limit.
        EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, 120s));
        // Eight starts: the first worker plus seven restarts.
        EXPECT_EQ(Workers().size(), 8u);
        // Shutdown is skipped after a failing main, as in the foreground runs.
        EXPECT_FALSE(tarn_test::FileExists(work + "/events")) << "shutdown ran after a failing main";
        const std::string log = Log(c.display);
        EXPECT_NE(log.find("Too many restarts in too short of a time, exiting (8 restarts in less than 512 seconds)"),
                  std::string::npos) << log;
        EXPECT_NE(log.find("Delaying 640ms before restart 7"), std::string::npos) << log;
        EXPECT_FALSE(tarn_test::FileExists(run + "/" + c.display + ".pid"));
        // The script appends its first argument to the driver file. For qo_agent the expected
        // count of eight matches the eight worker starts.
        EXPECT_EQ(CountOf(ReadFile(root + "/driver"), "stopmod\n"), c.driverStops);
        if (c.driverStops) {
            EXPECT_NE(log.find("Driver stopped using " + root + "/init.sh"), std::string::npos) << log;
        }
    }
}

// A pid file naming a live process blocks the start. One naming a dead process is reported and
// replaced.
TEST_F(BackgroundTest, PidFileOfLiveAndDeadProcesses)
{
    // A live process named in the pid file stops the start.
    WriteFile(run + "/qo_agent.pid", std::to_string(::getpid()) + "\n");
    // The test process's own pid is certainly alive.
    Result r = Run(Args());
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(Log().find(run + "/qo_agent.pid present, exiting"), std::string::npos) << Log();
    // No worker was ever started.
    EXPECT_TRUE(Workers().empty());

    // A dead one is reported and replaced.
    pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    // The stale pid file the next run must replace.
    WriteFile(run + "/qo_agent.pid", std::to_string(dead) + "\n");
    r = Run(Args());
    ASSERT_EQ(r.code, 0);
    pid_t monitor = 0;
    // Wait for the new monitor to overwrite the file with its own positive pid.
    ASSERT_TRUE(WaitFor([&] {
        monitor = static_cast<pid_t>(std::atoi(ReadFile(run + "/qo_agent.pid").c_str()));
        return monitor != dead && monitor > 0;
    }));
    cleanup.push_back(monitor);
    EXPECT_NE(Log().find("present (pid=" + std::to_string(dead) + "), but doesn't seem to be running."),
              std::string::npos) << Log();
    ASSERT_TRUE(WaitFor([&] { return Workers().size() == 1; }));
    ::kill(monitor, SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }));
}

// The first SIGTERM starts a shutdown that sleeps 30 s. A second SIGTERM makes the monitor end
// without waiting for it.
TEST_F(BackgroundTest, SecondSigtermEndsTheMonitorAtOnce)
{
    // The worker's shutdown sleeps 30 seconds.
    const Result launch = Run(Args({"-d", "test.shutdownPause=30"}));
    ASSERT_EQ(launch.code, 0) << launch.err;
    const pid_t monitor = MonitorPid();
    ASSERT_GT(monitor, 0);
    ASSERT_TRUE(WaitFor([&] { return Workers().size() == 1; }));
    ASSERT_EQ(::kill(monitor, SIGTERM), 0);
    // The worker has entered shutdown, which now sleeps.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(work + "/events") == "shutdown\n"; }));
    // The monitor is still waiting on the worker after the first signal.
    EXPECT_TRUE(Alive(monitor));
    ASSERT_EQ(::kill(monitor, SIGTERM), 0);
    // Well before the worker's 30 s pause would end.
    EXPECT_TRUE(WaitFor([&] { return !Alive(monitor); }, 20s));
    EXPECT_FALSE(tarn_test::FileExists(run + "/qo_agent.pid"));
}

// --- plug-in packages ---------------------------------------------------------

const char* const kHeartbeatModule = R"LUA(
local M = {}
function M.main()
  print("heartbeat=" .. tostring(dom:Get("qoa.HeartbeatNow")))
  return 0
end
return M
)LUA";

TEST_F(AgentTest, UninstallThenInstallPackages)
{
    // This module prints qoa.HeartbeatNow, which shows whether the run installed packages.
    AppModule(kHeartbeatModule);
    // old.txt and olddir/gone.lua are listed in the .qou archive below. keep.txt is not, so it
    // must survive.
    WriteFile(bin + "/old.txt", "old");
    ::mkdir((bin + "/olddir").c_str(), 0755);
    WriteFile(bin + "/olddir/gone.lua", "x");
    WriteFile(bin + "/keep.txt", "keep");
    // A .qou archive's entries name the files to delete. The archive itself is removed afterwards.
    ASSERT_TRUE(WriteZip(bin + "/Feature-Old-SunOS_5.11-1.0.qou",
                         {{"old.txt", ""}, {"olddir/", ""}, {"olddir/gone.lua", ""}}));
    // A .qop archive is unpacked into bin, and its file is then renamed with ".done" appended.
    ASSERT_TRUE(WriteZip(bin + "/Feature-Foo-SunOS_5.11-1.0.qop",
                         {{"foo/", ""}, {"foo/data.txt", "hello", true}, {"foo.lua", "return 1"}}));
    // A leftover file with this core archive name is expected to be deleted by the -i run.
    WriteFile(bin + "/Agent-SunOS-Core-1.0.zip", "stale");

    // -i makes the agent process the packages before main.
    const Result r = Run({"-i"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("heartbeat=true"), std::string::npos) << r.out;
    EXPECT_FALSE(tarn_test::FileExists(bin + "/old.txt"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/olddir/gone.lua"));
    EXPECT_TRUE(tarn_test::FileExists(bin + "/keep.txt"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-Old-SunOS_5.11-1.0.qou"));
    EXPECT_EQ(ReadFile(bin + "/foo/data.txt"), "hello");
    EXPECT_EQ(ReadFile(bin + "/foo.lua"), "return 1");
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-Foo-SunOS_5.11-1.0.qop"));
    EXPECT_TRUE(tarn_test::FileExists(bin + "/Feature-Foo-SunOS_5.11-1.0.qop.done"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Agent-SunOS-Core-1.0.zip"));

    // Events go to work/qoa_core/agent_events.xml, one per line. The uninstall comes first, then
    // the install.
    const std::string events = ReadFile(bin + "/work/qoa_core/agent_events.xml");
    std::istringstream lines(events);
    std::string first, second, extra;
    std::getline(lines, first);
    std::getline(lines, second);
    // Exactly two events: a third line fails the test.
    EXPECT_FALSE(std::getline(lines, extra)) << events;
    EXPECT_NE(first.find("eventNumber=\"5105\""), std::string::npos) << events;
    // The description is name|file base name|full archive path.
    EXPECT_NE(first.find("description=\"Old|Feature-Old-SunOS_5.11-1.0|" + bin + "/Feature-Old-SunOS_5.11-1.0.qou\""),
              std::string::npos) << events;
    EXPECT_NE(second.find("eventNumber=\"5101\""), std::string::npos) << events;
    EXPECT_NE(second.find("description=\"Foo|Feature-Foo-SunOS_5.11-1.0|"), std::string::npos) << events;

    // Without -i nothing more happens; a second run with it finds nothing to do.
    WriteFile(bin + "/old.txt", "old");
    // A new uninstall package for the run without -i.
    ASSERT_TRUE(WriteZip(bin + "/Feature-Old-SunOS_5.11-1.0.qou", {{"old.txt", ""}}));
    const Result plain = Run({});
    EXPECT_EQ(plain.code, 0);
    // Without -i the heartbeat variable is unset.
    EXPECT_NE(plain.out.find("heartbeat=nil"), std::string::npos) << plain.out;
    // The package was not applied, so old.txt is still there.
    EXPECT_TRUE(tarn_test::FileExists(bin + "/old.txt"));
}

// Archives that cannot be opened are left in place, and each gets a failure event.
TEST_F(AgentTest, DamagedPackageIsReportedAndKept)
{
    AppModule(kHeartbeatModule);
    WriteFile(bin + "/Feature-Bad-1.0.qop", "this is not a zip archive");
    WriteFile(bin + "/Feature-Bad-1.0.qou", "neither is this");
    const Result r = Run({"-i"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(tarn_test::FileExists(bin + "/Feature-Bad-1.0.qop"));
    EXPECT_TRUE(tarn_test::FileExists(bin + "/Feature-Bad-1.0.qou"));
    const std::string events = ReadFile(bin + "/work/qoa_core/agent_events.xml");
    // One event for the failed install and one for the failed uninstall, in the file's order.
    EXPECT_NE(events.find("eventNumber=\"5106\""), std::string::npos) << events;
    EXPECT_NE(events.find("eventNumber=\"5102\""), std::string::npos) << events;
}

// Relay packages are deleted along with their .qoe archives in the -e folder. The appliance-only
// package installs only when the marker file exists.
TEST_F(AgentTest, RelayAndApplianceOnlyPackages)
{
    AppModule(kHeartbeatModule);
    const std::string ext = root + "/ext";
    ::mkdir(ext.c_str(), 0755);
    // Only relay.qoe and erelay.qoe are removed. other.qoe and myrelay.qoe stay, so the match is
    // on the whole name.
    for (const char* f : {"relay.qoe", "erelay.qoe", "other.qoe", "myrelay.qoe"})
        WriteFile(ext + "/" + f, "x");
    ASSERT_TRUE(WriteZip(bin + "/Feature-Relay-1.0.qop", {{"relay.txt", "r"}}));
    ASSERT_TRUE(WriteZip(bin + "/Feature-EdgeRelay-1.0.qop", {{"erelay.txt", "e"}}));
    ASSERT_TRUE(WriteZip(bin + "/Feature-VMWARE-1.0.qop", {{"vmware.txt", "v"}}));
    // This marker does not exist during the first run.
    const std::string marker = root + "/qova-bld";

    // -e names the archive folder, and the marker path is set through the domain.
    Result r = Run({"-i", "-e", ext, "-d", "app.path.applianceMarker=" + marker});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-Relay-1.0.qop"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-EdgeRelay-1.0.qop"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/relay.txt"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/erelay.txt"));
    EXPECT_FALSE(tarn_test::FileExists(ext + "/relay.qoe"));
    EXPECT_FALSE(tarn_test::FileExists(ext + "/erelay.qoe"));
    EXPECT_TRUE(tarn_test::FileExists(ext + "/other.qoe"));
    EXPECT_TRUE(tarn_test::FileExists(ext + "/myrelay.qoe"));
    // Outside the appliance the VMWARE package is dropped without an event.
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-VMWARE-1.0.qop"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/vmware.txt"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/work/qoa_core/agent_events.xml"));
    EXPECT_NE(Log().find("Skip to install vmware plugin in agent mode."), std::string::npos) << Log();
    // Both relay packages are reported in one log line.
    EXPECT_NE(Log().find("Deleting " + bin + "/Feature-EdgeRelay-1.0.qop and " + bin + "/Feature-Relay-1.0.qop"),
              std::string::npos) << Log();

    // On the appliance it is installed.
    WriteFile(marker, "");
    // Recreated, because the first run deleted it.
    ASSERT_TRUE(WriteZip(bin + "/Feature-VMWARE-1.0.qop", {{"vmware.txt", "v"}}));
    r = Run({"-i", "-d", "app.path.applianceMarker=" + marker});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(bin + "/vmware.txt"), "v");
    EXPECT_TRUE(tarn_test::FileExists(bin + "/Feature-VMWARE-1.0.qop.done"));
}

// A pending agent version stored in the agent database makes the relay package drop while other
// packages still install.
TEST_F(AgentTest, RelayPackageDroppedWhenAnAgentUpdateIsPending)
{
    AppModule(kHeartbeatModule);
    ::mkdir(work.c_str(), 0700);
    ::mkdir((work + "/qoa_core").c_str(), 0700);
    {
        // The database object ends with its block, before the agent opens the same file.
        wxSQLite3Database db;
        db.Open(work + "/qoa_core/qo_agent.db");
        db.ExecuteUpdate("CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT)");
        // qoa_version_new is the setting that marks the pending update.
        db.ExecuteUpdate("INSERT INTO settings VALUES('qoa_version_new', '1.2400')");
    }
    ASSERT_TRUE(WriteZip(bin + "/Feature-Relay-1.0.qop", {{"relay.txt", "r"}}));
    ASSERT_TRUE(WriteZip(bin + "/Feature-Foo-1.0.qop", {{"foo.txt", "f"}}));
    const Result r = Run({"-i"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(tarn_test::FileExists(bin + "/Feature-Relay-1.0.qop"));
    EXPECT_FALSE(tarn_test::FileExists(bin + "/relay.txt"));
    // The unrelated package still installs.
    EXPECT_EQ(ReadFile(bin + "/foo.txt"), "f");
}

// Package entries that would reach outside bin are refused, by ".." or an absolute path, or
// through a symlink. The valid entries still apply.
TEST_F(AgentTest, PackageEntriesOutsideTheFolderAreRefused)
{
    AppModule(kHeartbeatModule);
    const std::string outside = root + "/outside";
    ::mkdir(outside.c_str(), 0755);
    WriteFile(root + "/victim.txt", "keep me");
    // bin/link points outside bin, so "link/planted.txt" would land in the outside folder.
    ASSERT_EQ(::symlink(outside.c_str(), (bin + "/link").c_str()), 0);
    // Four entries escape in different ways, and the last one stays inside bin.
    ASSERT_TRUE(WriteZip(bin + "/Feature-Evil-1.0.qop", {{"../escape.txt", "x"},
                                                          {"sub/../../escape2.txt", "x"},
                                                          {root + "/abs.txt", "x"},
                                                          {"link/planted.txt", "x"},
                                                          {"good.txt", "fine"}}));
    // Both uninstall entries would delete root/victim.txt, one through plain "..", the other
    // through the symlink.
    ASSERT_TRUE(WriteZip(bin + "/Feature-Evil-1.0.qou", {{"../victim.txt", ""}, {"link/../../victim.txt", ""}}));
    const Result r = Run({"-i"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(ReadFile(root + "/victim.txt"), "keep me");
    EXPECT_FALSE(tarn_test::FileExists(root + "/escape.txt"));
    EXPECT_FALSE(tarn_test::FileExists(root + "/escape2.txt"));
    EXPECT_FALSE(tarn_test::FileExists(root + "/abs.txt"));
    EXPECT_FALSE(tarn_test::FileExists(outside + "/planted.txt"));
    EXPECT_EQ(ReadFile(bin + "/good.txt"), "fine");
    // The packages hold four refused install entries and two uninstall ones, so this needs at
    // least five refusals rather than an exact count.
    EXPECT_GE(CountOf(Log(), "Refusing entry"), 5u) << Log();
}

// --- Lua archives ---------------------------------------------------------------

TEST_F(AgentTest, RequireFindsModulesInArchives)
{
    // Shows where each required module came from, and that a failed require mentions the archives.
    const std::string module = R"LUA(
local M = {}
function M.main()
  print("zippath=" .. tostring(dom:Get("app.lua.zippath")))
  print("helper=" .. require("helper").value)
  print("pkg=" .. require("pkg.sub").name)
  print("ext=" .. require("extmod").value)
  print("rel=" .. require("relmod").value)
  local ok, err = pcall(require, "nowhere")
  print("missing=" .. tostring(ok) .. " " .. tostring(err:find("in archive") ~= nil))
  return 0
end
return M
)LUA";
    ::mkdir((bin + "/qoa_core").c_str(), 0755);
    // The application module itself lives in this archive. "pkg.sub" resolves to pkg/sub/init.lua
    // inside it.
    ASSERT_TRUE(WriteZip(bin + "/qoa_core/qo_agent.qoe",
                         {{"qo_agent.lua", module}, {"helper.lua", "return { value = 42 }", true},
                          {"pkg/sub/init.lua", "return { name = 'sub' }"}}));
    // Listed in the search path even though nothing here requires from it.
    ASSERT_TRUE(WriteZip(bin + "/qoa_core/qoa.qoe", {{"unused.lua", "return 0"}}));
    const std::string ext = root + "/ext";
    ::mkdir(ext.c_str(), 0755);
    ASSERT_TRUE(WriteZip(ext + "/one.qoe", {{"extmod.lua", "return { value = 'ext' }"}}));
    ::mkdir((bin + "/rel").c_str(), 0755);
    ASSERT_TRUE(WriteZip(bin + "/rel/r1.zip", {{"relmod.lua", "return { value = 'rel' }"}}));

    // The relative -z pattern is resolved against bin, not the working folder root. The empty item
    // between ";;" is skipped, and the pattern with no matches is logged.
    const Result r = Run({"-e", ext, "-z", "rel/*.zip;;" + root + "/nothing/*.zip"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // Search order: the application's archive, qoa.qoe, the -z matches, then the -e folder's
    // archives.
    const std::string expectedPath = bin + "/qoa_core/qo_agent.qoe;" + bin + "/qoa_core/qoa.qoe;" + bin +
                                     "/rel/r1.zip;" + ext + "/one.qoe";
    EXPECT_NE(r.out.find("zippath=" + expectedPath + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("helper=42\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pkg=sub\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ext=ext\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rel=rel\n"), std::string::npos) << r.out;
    // The lookup fails, and its error mentions the archives.
    EXPECT_NE(r.out.find("missing=false true\n"), std::string::npos) << r.out;
    EXPECT_NE(Log().find(root + "/nothing/*.zip: no matches"), std::string::npos) << Log();
}

// When the application is named qoa, its archive and qoa.qoe are the same file, so the path lists
// it once.
TEST_F(AgentTest, ApplicationNamedQoaListsItsArchiveOnce)
{
    ::mkdir((bin + "/qoa_core").c_str(), 0755);
    ASSERT_TRUE(WriteZip(bin + "/qoa_core/qoa.qoe",
                         {{"qoa.lua", "return { main = function() print('zippath=' .. dom:Get('app.lua.zippath')) "
                                      "return 0 end }"}}));
    const Result r = Run({"-a", "qoa"});
    ASSERT_EQ(r.code, 0) << r.err;
    // An exact match, so a repeated entry would fail the test.
    EXPECT_EQ(r.out, "zippath=" + bin + "/qoa_core/qoa.qoe\n");
}

// A working folder under a plain file cannot be created, and the agent reports the error on
// stderr.
TEST_F(AgentTest, UncreatableWorkingFolderIsLogged)
{
    AppModule();
    WriteFile(root + "/file", "x");
    // root/file is a regular file, so nothing can be created beneath it.
    const Result r = Run({"-w", root + "/file/sub"});
    // The log cannot go to the missing folder, so it goes to standard error.
    EXPECT_NE(r.err.find("Unable to create working directory " + root + "/file/sub"), std::string::npos) << r.err;
}

} // namespace
