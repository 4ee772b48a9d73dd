/* The protection road on one host, driven from outside as the agent drives
 * it: the daemon started by the run script with the end-to-end mapping, the
 * rating service running, the agent's event socket listening; configuration,
 * a manual scan of a folder with two marked files and two with active content
 * (a page with a script, a PDF with a /JS action), restore (refused while a
 * file sits at the former path) and delete of the quarantined files, the
 * synchronous scan command under unbounded quarantine limits, a restore by
 * the id it reports and a quarantine that a full store refuses, a lost
 * rating service and the stop command; the synchronous scan's report under a
 * small request budget. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <tinyxml2.h>

#include "amcmd_client.h"
#include "tarn_test/am_config.h"
#include "tarn_test/files.h"
#include "tarn_test/holder.h"
#include "tarn_test/process.h"
#include "tarn_test/sockets.h"
#include "tarn_test/terminal.h"
#include "tarn_test/unwritable.h"
#include "tarn_test/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char kHost[] = "0000-0000-0000";
const char kMarker[] = "ZENTA-TEST-SIGNATURE";

using tarn_test::ReadFile;
using tarn_test::WaitFor;
using tarn_test::WriteFile;

// How long the daemon and the service get for each step.
constexpr std::chrono::milliseconds kStep = 60000ms;
/* The run script checks the folders and the build before the daemon
 * starts: on a loaded machine that alone can take a minute. */
constexpr std::chrono::milliseconds kStart = 240000ms;

/* Files of a folder whose names end with the suffix. */
std::vector<std::string> FilesEndingWith(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        const std::string n = e.path().filename().string();
        if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(n);
    }
    return out;
}

/* The agent's side of the anti-malware event socket. */
struct Agent {
    amcmd::EventListener listener;
    std::mutex mu;
    std::vector<amcmd::Event> events;

    bool Start(const std::string &path)
    {
        return listener.Start(path, [this](const amcmd::Event &e) {
            std::lock_guard<std::mutex> g(mu);
            events.push_back(e);
        });
    }
    std::vector<amcmd::Event> Events()
    {
        std::lock_guard<std::mutex> g(mu);
        return events;
    }
    /* Index of the first event from `from` on whose body starts with the text, or -1. */
    int Find(const std::string &prefix, size_t from = 0)
    {
        std::lock_guard<std::mutex> g(mu);
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].body.compare(0, prefix.size(), prefix) == 0)
                return static_cast<int>(i);
        return -1;
    }
    int WaitFor(const std::string &prefix, size_t from = 0)
    {
        int at = -1;
        tarn_test::WaitFor([&] { return (at = Find(prefix, from)) >= 0; }, kStep);
        return at;
    }
    std::string Dump()
    {
        std::lock_guard<std::mutex> g(mu);
        std::string s;
        for (const amcmd::Event &e : events)
            s += std::to_string(e.hdr.code) + " [" + std::string(e.hdr.vm_id) + "] " + e.body + "\n";
        return s;
    }
};

struct Detection {
    std::string name, path, qid;
    int action1 = -1;
};

class Road : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fs::exists(fs::path(TARN_BUILD_DIR) / "lib/libtarn_scanctrl.so"))
            GTEST_SKIP() << "the scan control module libtarn_scanctrl.so is not built";
        // Not a tarn_test::TempDir: the root stays for inspection when the test fails.
        char tmpl[] = "/tmp/tarn-road-e2e-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        top = root + "/var/opt/qo_agent";
        work = top + "/am";
        scan = top + "/scan";
        store = top + "/guests/" + kHost + "/quarantined";
        ASSERT_TRUE(tarn_test::MakeFolders(work));
        ASSERT_TRUE(tarn_test::MakeFolders(scan));
        ASSERT_TRUE(tarn_test::MakeFolders(top + "/guests/" + kHost)); // the agent makes a guest's folder
        // Debug level 8: the scan control module logs its start and stop at level 7.
        WriteFile(work + "/qo_am.ini", "main=debug_level=8\n");
        // The installation's engine versions file, which the daemon fills in.
        WriteFile(work + "/engines.xml", "<Engines>\n  <Engine soname=\"libmiro.so\" version=\"0\"/>\n"
                                         "  <Engine soname=\"libquble.so\" version=\"0\"/>\n</Engines>\n");
        files = {{"clean-1.txt", "nothing to see here\n"},
                 {"clean-2.txt", std::string(5000, 'c')},
                 {"marked-1.txt", std::string("head ") + kMarker + " tail\n"},
                 // A script is active content, and a virus in it is still a virus.
                 {"marked-2.js", "var pad = '" + std::string(3000, 'x') + "';\n// " + kMarker + "\n"},
                 {"page.htm", "<html><body><p>hello</p><script>alert(1)</script></body></html>\n"},
                 {"doc.pdf", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /OpenAction 2 0 R >>\nendobj\n"
                             "2 0 obj\n<< /S /JavaScript /JS (app.alert(1)) >>\nendobj\n%%EOF\n"}};
        for (const auto &f : files)
            WriteFile(scan + "/" + f.first, f.second);
    }
    void TearDown() override
    {
        if (leader > 0) {
            kill(leader, SIGKILL);
            waitpid(leader, nullptr, 0);
        }
        daemon.reset();
        service.reset();
        agent.reset();
        if (!root.empty() && !HasFailure())
            fs::remove_all(root);
        else if (!root.empty())
            fprintf(stderr, "kept the root %s\n", root.c_str());
    }

    void StartService()
    {
        // It announces its port in its first line.
        service = std::make_unique<tarn_test::ChildProcess>(std::vector<std::string>{TARN_QUBL_SERVICE},
                                                            root + "/service.log");
        const std::string line = service->FirstLine(kStep);
        const size_t colon = line.rfind(':');
        ASSERT_NE(std::string::npos, colon) << line;
        backend = "127.0.0.1:" + line.substr(colon + 1);
    }
    void StartDaemon(const std::string &mapping = TARN_E2E_MAPPING)
    {
        daemon = std::make_unique<tarn_test::ChildProcess>(
            std::vector<std::string>{"/bin/bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root}, root + "/run.log",
            std::vector<std::string>{"TARN_MAPPING_CFG=" + mapping, "TARN_PATTERNS=" TARN_PATTERN_FIXTURE});
    }
    /* The end-to-end mapping with the command channel's arguments; the
     * encrypted file's path, or "" when it could not be made. */
    std::string MappingWith(const std::string &args)
    {
        std::string xml = ReadFile(TARN_E2E_MAPPING_XML);
        const std::string from = "id=\"0x00132000\" args=\"\"";
        const size_t at = xml.find(from);
        if (at == std::string::npos)
            return "";
        xml.replace(at, from.size(), "id=\"0x00132000\" args=\"" + args + "\"");
        WriteFile(root + "/mapping.xml", xml);
        const tarn_test::ProgramResult tool =
            tarn_test::RunProgram(TARN_CONTENT_TOOL, {"encrypt", root + "/mapping.xml", root + "/mapping.cfg"},
                                  {"ASAN_OPTIONS=detect_leaks=0"});
        WriteFile(root + "/mapping.log", tool.out + tool.err);
        return tool.status == 0 ? root + "/mapping.cfg" : "";
    }
    /* The daemon as a service manager starts it: leading a session of its
     * own, with no controlling terminal. */
    void StartDaemonLeadingASession()
    {
        leader = fork();
        ASSERT_GE(leader, 0);
        if (leader == 0) {
            setsid();
            int out = open((root + "/run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TARN_MAPPING_CFG", TARN_E2E_MAPPING, 1);
            setenv("TARN_PATTERNS", TARN_PATTERN_FIXTURE, 1);
            execl("/bin/bash", "bash", TARN_RUN_DAEMON, TARN_BUILD_DIR, root.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    /* The leader's exit status once it ended within the limit, else -1. */
    int WaitLeader(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (!WaitFor([&] { return waitpid(leader, &status, WNOHANG) == leader; }, limit))
            return -1;
        leader = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    /* Field 7 of /proc/pid/stat: the controlling terminal, 0 for none. */
    static long TerminalOf(pid_t pid)
    {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos)
            return -1;
        std::istringstream rest(stat.substr(at + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = -1;
        rest >> state >> ppid >> pgrp >> session >> tty;
        return tty;
    }
    amcmd::Reply Send(int32_t code, const std::string &vm, const std::string &body)
    {
        amcmd::Client c;
        amcmd::Reply r;
        r.result = -12345;
        EXPECT_TRUE(c.Connect(work + "/am_cmd_socket")) << c.Error();
        c.SetTimeoutMs(60000);
        EXPECT_TRUE(c.Request(code, vm, body, r)) << "code " << code << ": " << c.Error();
        return r;
    }
    std::string Log() { return ReadFile(work + "/qo_am.log"); }
    /* The start of a code-5 answer that scanned one file of batch "b". */
    static constexpr const char *kOneScanned =
        "{\"errorCode\":0,\"batchID\":\"b\",\"traceID\":\"t\",\"numOfFileScanned\":1,";
    /* A code-5 list (action 3) of the paths, each put in the JSON text as
     * it is. */
    amcmd::Reply Sync(const std::vector<std::string> &paths, const std::string &batch = "b")
    {
        std::string body = "{\"batchID\":\"" + batch + "\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[";
        for (size_t i = 0; i < paths.size(); ++i)
            body += (i ? ",\"" : "\"") + paths[i] + "\"";
        return Send(5, "", body + "]}");
    }
    /* Once the daemon was started: waits for its socket and its start,
     * turns the anti-malware modules on with the host's sample profile and
     * waits until a code-5 list is scanned (until the scan control module
     * has its configuration it gives no result, 255). */
    void ConfigureTheHostUntilListsAreScanned()
    {
        ASSERT_TRUE(WaitFor([&] { return tarn_test::UnixSocketAccepts(work + "/am_cmd_socket"); }, kStart))
            << ReadFile(root + "/run.log");
        ASSERT_TRUE(WaitFor([&] { return Log().find("Change TARN state ready done") != std::string::npos; }, kStep));
        ASSERT_EQ(0, Send(1, "", GlobalConfig()).result) << Tail();
        ASSERT_EQ(0, Send(2, kHost, ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amvmcfg_host.xml")).result) << Tail();
        const std::string clean = scan + "/clean-1.txt";
        ASSERT_TRUE(WaitFor([&] { return Sync({clean}).body.rfind(kOneScanned, 0) == 0; }, kStep))
            << Sync({clean}).body << Tail();
    }
    /* The last lines of the daemon's log, for failure messages. */
    std::string Tail(size_t lines = 40)
    {
        const std::string l = Log();
        size_t at = l.size();
        for (size_t n = 0; n <= lines && at != std::string::npos && at > 0; ++n)
            at = l.rfind('\n', at - 1);
        return at == std::string::npos ? l : l.substr(at + 1);
    }
    /* The sample's global configuration with the rating service's address;
     * unbounded: the quarantine limits at -1, the agent's "no bound". */
    std::string GlobalConfig(bool unbounded = false, const std::string &space_mb = "")
    {
        std::string doc = ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amgblcfg.xml");
        auto put = [&doc](const std::string &from, const std::string &to) {
            const size_t at = doc.find(from);
            EXPECT_NE(std::string::npos, at) << from;
            if (at != std::string::npos)
                doc.replace(at, from.size(), to);
        };
        put("127.0.0.1:8089", backend);
        if (!space_mb.empty())
            put("maxQuarantinedSpaceMB=\"1024\"", "maxQuarantinedSpaceMB=\"" + space_mb + "\"");
        else if (unbounded)
            put("maxQuarantinedSpaceMB=\"1024\"", "maxQuarantinedSpaceMB=\"-1\"");
        if (unbounded) {
            put("maxQuarantinedFileSizeBytes=\"104857600\"", "maxQuarantinedFileSizeBytes=\"-1\"");
        }
        return doc;
    }

    // 4 (continued) and 5: the marked files are in the host's store; restore
    // the first, byte for byte, and its entry goes; a second restore finds
    // nothing; a path-like id is refused before the store; delete the second.
    void QuarantineAndRestore(const std::vector<Detection> &found)
    {
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(found[i].path);
            EXPECT_EQ("Eicar_Test", found[i].name);
            EXPECT_EQ(fs::canonical(scan).string() + "/" + files[2 + i].first, found[i].path);
            EXPECT_EQ(3, found[i].action1) << "quarantined";
            ASSERT_FALSE(found[i].qid.empty());
            EXPECT_TRUE(fs::exists(store + "/" + found[i].qid + ".qtn"));
            EXPECT_TRUE(fs::exists(store + "/" + found[i].qid + ".inf"));
            EXPECT_EQ(std::string::npos, ReadFile(found[i].path).find(kMarker)) << "the marked file is gone";
        }
        // A file made at the former path meanwhile is never replaced.
        WriteFile(found[0].path, "made meanwhile");
        EXPECT_EQ(-17, Send(17, kHost, found[0].qid).result) << Tail();
        EXPECT_EQ("made meanwhile", ReadFile(found[0].path));
        EXPECT_TRUE(fs::exists(store + "/" + found[0].qid + ".qtn")) << "the entry is kept";
        fs::remove(found[0].path);
        EXPECT_EQ(0, Send(17, kHost, found[0].qid).result) << Tail();
        EXPECT_EQ(files[2].second, ReadFile(found[0].path));
        EXPECT_FALSE(fs::exists(store + "/" + found[0].qid + ".qtn"));
        EXPECT_FALSE(fs::exists(store + "/" + found[0].qid + ".inf"));
        EXPECT_EQ(404, Send(17, kHost, found[0].qid).result);
        EXPECT_EQ(-1, Send(17, kHost, "../x").result);
        EXPECT_TRUE(fs::exists(store + "/" + found[1].qid + ".qtn")) << "nothing else touched";
        // Another user's record renamed over the second entry's (while the
        // store was open to them), naming a missing file in a folder only
        // root may write in: neither restored nor deleted, nothing made
        // there, and the genuine backup kept for a trusted record.
        if (geteuid() == 0) {
            const std::string inf = store + "/" + found[1].qid + ".inf", kept = root + "/genuine.inf";
            const std::string root_only = root + "/root-only", laid = root + "/laid.inf";
            ASSERT_TRUE(fs::create_directory(root_only));
            fs::permissions(root_only, fs::perms::owner_all);
            WriteFile(laid, root_only + "/ld.so.preload" + std::string(1, '\0'));
            ASSERT_EQ(0, chown(laid.c_str(), 65534, 65534));
            ASSERT_EQ(0, rename(inf.c_str(), kept.c_str()));
            ASSERT_EQ(0, rename(laid.c_str(), inf.c_str()));
            /* There but refused: a failure, not "no such entry". */
            EXPECT_EQ(-1, Send(17, kHost, found[1].qid).result) << Tail();
            EXPECT_EQ(-1, Send(49, kHost, found[1].qid).result) << Tail();
            EXPECT_TRUE(fs::is_empty(root_only));
            EXPECT_TRUE(fs::exists(store + "/" + found[1].qid + ".qtn"));
            const std::string why = found[1].qid + ".inf is owned by another user (uid 65534)";
            EXPECT_TRUE(tarn_test::WaitFor([&] { return Log().find(why) != std::string::npos; })) << Tail();
            ASSERT_EQ(0, rename(kept.c_str(), inf.c_str()));
        }
        EXPECT_EQ(0, Send(49, kHost, found[1].qid).result) << Tail();
        EXPECT_FALSE(fs::exists(store + "/" + found[1].qid + ".qtn"));
        EXPECT_FALSE(fs::exists(store + "/" + found[1].qid + ".inf"));
        EXPECT_TRUE(FilesEndingWith(store, ".qtn").empty());
    }

    std::string root, top, work, scan, store, backend;
    std::vector<std::pair<std::string, std::string>> files;
    std::unique_ptr<tarn_test::ChildProcess> service, daemon;
    std::unique_ptr<Agent> agent;
    pid_t leader = -1;
};

bool ParseDetection(const std::string &xml, Detection &d)
{
    tinyxml2::XMLDocument doc;
    if (doc.Parse(xml.c_str()) != tinyxml2::XML_SUCCESS || !doc.RootElement())
        return false;
    const tinyxml2::XMLElement *e = doc.RootElement();
    if (std::string(e->Name()) != "AntiMalwareEvent")
        return false;
    d.name = e->Attribute("malwareName") ? e->Attribute("malwareName") : "";
    d.path = e->Attribute("infectedFilePath") ? e->Attribute("infectedFilePath") : "";
    d.qid = e->Attribute("quarantineFileId") ? e->Attribute("quarantineFileId") : "";
    d.action1 = e->IntAttribute("scanAction1", -1);
    return true;
}

TEST_F(Road, ConfigureScanQuarantineRestoreAndStop)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    agent = std::make_unique<Agent>();
    ASSERT_TRUE(agent->Start(top + "/event_socket_am")) << agent->listener.Error();
    StartDaemon();

    // 1. The command socket comes up.
    ASSERT_TRUE(WaitFor([&] { return tarn_test::UnixSocketAccepts(work + "/am_cmd_socket"); }, kStep))
        << ReadFile(root + "/run.log");
    ASSERT_TRUE(WaitFor([&] { return Log().find("Change TARN state ready done") != std::string::npos; }, kStep));

    // 2. The global configuration turns the anti-malware modules on; the scan
    // control module asks for the configuration again once loaded, and the
    // health check reports the rating service reachable.
    const size_t reloads = tarn_test::CountOf(Log(), "reload all config: done");
    amcmd::Reply r = Send(1, "", GlobalConfig());
    ASSERT_EQ(0, r.result) << Tail();
    EXPECT_NE(std::string::npos, ReadFile(work + "/amgblcfg.xml").find("$crypto$"));
    EXPECT_TRUE(WaitFor([&] { return Log().find("SCTRL module has started.") != std::string::npos; }, kStep)) << Tail();
    EXPECT_TRUE(WaitFor([&] { return tarn_test::CountOf(Log(), "reload all config: done") > reloads; }, kStep))
        << "the reload the scan control module asks for once loaded";
    int healthy = agent->WaitFor("9303|");
    // The engines' versions as the daemon learnt them: the scan engine's and
    // the rating engine's, as that engine reports it.
    EXPECT_TRUE(WaitFor([&] { return ReadFile(work + "/engines.xml").find("\"libquble.so\" version=\"1.2.3\"") !=
                                     std::string::npos; }, kStep))
        << ReadFile(work + "/engines.xml");
    EXPECT_EQ(std::string::npos, ReadFile(work + "/engines.xml").find("\"libmiro.so\" version=\"0\"")) << "filled in";
    ASSERT_GE(healthy, 0) << agent->Dump() << Tail();
    EXPECT_NE(0u, agent->Events()[healthy].hdr.flags & QOAM_RQ_FLAG_GLOBAL);

    // 3. The host's configuration: quarantine first, every hour.
    r = Send(2, kHost, ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amvmcfg_host.xml"));
    ASSERT_EQ(0, r.result) << Tail();
    EXPECT_TRUE(fs::exists(top + "/guests/" + kHost + "/amvmcfg.xml"));

    // 4. A manual scan: started, one detection per marked file, stopped with
    // the counters (scanned, not scanned, with a detection, denied, found).
    // The active content is the requester's detection: counted and logged
    // by the on-demand module, allowed, and not sent to the agent.
    const size_t before = agent->Events().size();
    r = Send(4, kHost, "");
    ASSERT_EQ(0, r.result) << Tail();
    const int stopped = agent->WaitFor("9002|1|", before);
    ASSERT_GE(stopped, 0) << agent->Dump() << Tail();
    const int started = agent->Find("9001|1|0", before);
    ASSERT_GE(started, 0) << agent->Dump();
    EXPECT_LT(started, stopped);
    EXPECT_EQ("9002|1|6|0|4|2|6", agent->Events()[stopped].body);
    for (const char *name : {"page.htm", "doc.pdf"}) {
        const std::string line = "[qo_am/2] | [ODS] active content found in [" + fs::canonical(scan).string() + "/" +
                                 name + "]";
        // Logged before the end of the scan was sent, written by the logger
        // thread perhaps after it arrived.
        EXPECT_TRUE(WaitFor([&] { return Log().find(line) != std::string::npos; }, kStep)) << line << "\n"
                                                                                               << Tail();
    }
    std::vector<Detection> found;
    const std::vector<amcmd::Event> evs = agent->Events();
    for (int i = started + 1; i < stopped; ++i) {
        Detection d;
        if (evs[i].hdr.flags & QOAM_RQ_FLAG_GLOBAL)
            continue; // the health check of command 2 may come in between
        ASSERT_EQ(2, evs[i].hdr.code) << evs[i].body;
        ASSERT_TRUE(ParseDetection(evs[i].body, d)) << evs[i].body;
        EXPECT_STREQ(kHost, evs[i].hdr.vm_id);
        found.push_back(d);
    }
    ASSERT_EQ(2u, found.size()) << agent->Dump();
    for (size_t i : {0u, 1u, 4u, 5u})
        EXPECT_EQ(files[i].second, ReadFile(scan + "/" + files[i].first)) << "allowed files stay";
    QuarantineAndRestore(found);

    // 6. The synchronous scan command, with the quarantine limits at -1 (no
    // bound): the scan-sync stand-in scans the listed files (the restored
    // marked file, a clean one and one that is not there) and the report
    // names the detection with its action: quarantined.
    const size_t configured = tarn_test::CountOf(Log(), "final_hypersensitive_mode_enabled");
    ASSERT_EQ(0, Send(1, "", GlobalConfig(true)).result) << Tail();
    ASSERT_TRUE(WaitFor([&] { return tarn_test::CountOf(Log(), "final_hypersensitive_mode_enabled") > configured; },
                        kStep))
        << Tail();
    EXPECT_NE(std::string::npos, Log().find("attribute 'maxQuarantinedSpaceMB' of <QuarantineSetting> is negative "
                                            "(-1): no bound"))
        << Tail();
    const std::string marked = scan + "/marked-1.txt", clean = scan + "/clean-1.txt";
    r = Send(5, "", "{\"batchID\":\"b1\",\"traceID\":\"t1\",\"action\":3,\"fileLists\":[\"" + marked + "\",\"" + clean +
                        "\",\"" + scan + "/missing.txt\"]}");
    EXPECT_EQ(0, r.result);
    const std::string head = "{\"errorCode\":0,\"batchID\":\"b1\",\"traceID\":\"t1\",\"numOfFileScanned\":2,"
                             "\"numOfFileInfected\":1,\"infectedFiles\":[{\"eventType\":\"am\",\"event\":{\"path\":\"" +
                             marked + "\",\"virusName\":\"Eicar_Test\",";
    EXPECT_EQ(0u, r.body.find(head)) << r.body << Tail();
    EXPECT_NE(std::string::npos, r.body.find("\"action\":3,\"quarantineID\":\"")) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"errorCode\":0}}]}")) << r.body;
    const std::vector<std::string> stored = FilesEndingWith(store, ".qtn");
    ASSERT_EQ(1u, stored.size()) << r.body;
    EXPECT_NE(std::string::npos, r.body.find("\"quarantineID\":\"" + stored[0] + "\"")) << r.body;
    EXPECT_EQ(std::string::npos, ReadFile(marked).find(kMarker)) << "quarantined again";
    EXPECT_EQ(files[0].second, ReadFile(clean));
    // Restored by the id as code 5 printed it.
    const std::string key = "\"quarantineID\":\"";
    const size_t id_at = r.body.find(key) + key.size();
    const std::string reported = r.body.substr(id_at, r.body.find('"', id_at) - id_at);
    EXPECT_EQ(stored[0], reported);
    EXPECT_EQ(0, Send(17, kHost, reported).result) << Tail();
    EXPECT_EQ(files[2].second, ReadFile(marked));
    EXPECT_TRUE(FilesEndingWith(store, ".qtn").empty());

    // A quarantine that fails is reported with its code, not as done: with
    // no room in the store (0 MB) the quarantine ends with -77 and, the
    // second action being none, the entry keeps that failure.
    const size_t reconfigured = tarn_test::CountOf(Log(), "final_hypersensitive_mode_enabled");
    ASSERT_EQ(0, Send(1, "", GlobalConfig(true, "0")).result) << Tail();
    ASSERT_TRUE(WaitFor([&] { return tarn_test::CountOf(Log(), "final_hypersensitive_mode_enabled") > reconfigured; },
                        kStep))
        << Tail();
    r = Send(5, "", "{\"batchID\":\"b2\",\"traceID\":\"t2\",\"action\":3,\"fileLists\":[\"" + marked + "\"]}");
    EXPECT_EQ(0, r.result);
    EXPECT_NE(std::string::npos, r.body.find("\"numOfFileInfected\":1,")) << r.body << Tail();
    EXPECT_NE(std::string::npos, r.body.find("\"action\":3,\"quarantineID\":\"\",\"errorCode\":-77}}]}"))
        << r.body << Tail();
    EXPECT_EQ(files[2].second, ReadFile(marked)) << "not quarantined";
    EXPECT_TRUE(FilesEndingWith(store, ".qtn").empty());

    // The metrics report carries the shares of the scan control module (the
    // busiest scanned files, the engine's telemetry, the pattern version) and
    // of the inventory module.
    r = Send(22, "", "");
    ASSERT_EQ(0, r.result) << Tail();
    tinyxml2::XMLDocument metrics;
    ASSERT_EQ(tinyxml2::XML_SUCCESS, metrics.Parse(r.body.data(), r.body.size())) << r.body;
    auto attr = [](const tinyxml2::XMLElement *e, const char *name) {
        const char *v = e ? e->Attribute(name) : nullptr;
        return std::string(v ? v : "(none)");
    };
    const tinyxml2::XMLElement *am = metrics.RootElement()->FirstChildElement("AM");
    ASSERT_NE(nullptr, am) << r.body;
    const tinyxml2::XMLElement *zenta = am->FirstChildElement("zenta")->FirstChildElement("zentaEngine");
    EXPECT_EQ(1, zenta->IntAttribute("telemetryEnable", -1)) << r.body;
    EXPECT_NE(std::string::npos, attr(zenta, "metrics").find("\"scans\":")) << r.body;
    const std::string kycpr =
        attr(am->FirstChildElement("scanConfiguration")->FirstChildElement("patternVersion"), "kycprVer");
    EXPECT_FALSE(kycpr.empty()) << r.body;
    EXPECT_EQ(std::string::npos, kycpr.find_first_not_of("0123456789")) << kycpr;
    // Only real-time scans feed the busiest files; these scans were not.
    EXPECT_EQ("[]", attr(metrics.RootElement()->FirstChildElement("Platform")->FirstChildElement("Telemetry"),
                         "topNScannedFiles"))
        << r.body;
    const tinyxml2::XMLElement *inv = metrics.RootElement()->FirstChildElement("MetaInv");
    EXPECT_NE("(none)", attr(inv, "engineVersion")) << r.body;
    EXPECT_NE("", attr(inv, "engineVersion")) << r.body;
    EXPECT_GT(inv->Int64Attribute("numOfCacheQuery", 0), 0) << r.body;

    // 7. The rating service goes away: the next configuration's health check
    // reports the backend unreachable.
    service->Signal(SIGTERM);
    EXPECT_EQ(0, service->Wait(10000ms));
    const size_t before_hc = agent->Events().size();
    EXPECT_EQ(0, Send(1, "", GlobalConfig()).result);
    const int lost = agent->WaitFor("9302|", before_hc);
    ASSERT_GE(lost, 0) << agent->Dump() << Tail();
    EXPECT_NE(std::string::npos, agent->Events()[lost].body.find(backend)) << agent->Events()[lost].body;

    // 8. The stop command ends the daemon in order.
    EXPECT_EQ(0, Send(33, "", "").result);
    EXPECT_EQ(0, daemon->Wait(60000ms)) << ReadFile(root + "/run.log");
    const std::string log = Log();
    size_t exit_line = log.find("event is received. exit application");
    size_t sctrl_stopped = log.find("SCTRL module has stopped.", exit_line);
    size_t all_stopped = log.find("[MODULE] Stop all modules done", exit_line);
    size_t released = log.find("[MODULE] Release all modules done", all_stopped);
    size_t end = log.find("| end |", released);
    ASSERT_NE(std::string::npos, exit_line) << Tail();
    EXPECT_NE(std::string::npos, sctrl_stopped) << Tail();
    EXPECT_LT(sctrl_stopped, all_stopped);
    EXPECT_NE(std::string::npos, released) << Tail();
    EXPECT_NE(std::string::npos, end) << Tail();
}

/* A code-5 report under a detect-only profile grows by one entry per
 * listing of a marked file: with a 1 MiB request budget, a list that fits is
 * reported whole, and one whose report does not fit ends where the budget
 * could take no more entries: 0 with errorCode 255, the counts so far and
 * the entries gathered. The charge goes back once the reply is written: the
 * same list again, which needs nearly the whole budget for its parse (a
 * charge left behind would hold it back until its wait ends), is let in
 * and cut the same way. */
TEST_F(Road, ScanSyncReportStaysWithinTheRequestBudget)
{
    // The default level, which logs nothing per path: from level 6 up each
    // detection adds 3 to 23 lines, and thousands of detections at once
    // overflow the logger's queue (10000 lines), which then drops lines, the
    // batch's end among them.
    WriteFile(work + "/qo_am.ini", "main=debug_level=5\n");
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string mapping = MappingWith("ipc_mem_budget_mb=1");
    ASSERT_FALSE(mapping.empty()) << ReadFile(root + "/mapping.log");
    StartDaemon(mapping);
    ASSERT_TRUE(WaitFor([&] { return tarn_test::UnixSocketAccepts(work + "/am_cmd_socket"); }, kStep))
        << ReadFile(root + "/run.log");
    ASSERT_TRUE(WaitFor([&] { return Log().find("Change TARN state ready done") != std::string::npos; }, kStep));
    ASSERT_EQ(0, Send(1, "", GlobalConfig()).result) << Tail();
    // Detect only: every action "pass", the marked file stays.
    const std::string host = tarn_test::DetectOnly(ReadFile(TARN_CMD_SAMPLES_DIR "/e2e_amvmcfg_host.xml"));
    ASSERT_EQ(0, Send(2, kHost, host).result) << Tail();
    // A relative path, from the daemon's working folder: the shortest listing.
    const std::string marked_bytes = std::string("head ") + kMarker + " tail\n";
    WriteFile(work + "/m", marked_bytes);
    const auto list = [](const std::string &batch, size_t listings) {
        std::string body = "{\"batchID\":\"" + batch + "\",\"traceID\":\"t\",\"action\":1,\"fileLists\":[";
        for (size_t i = 0; i < listings; ++i)
            body += i ? ",\"m\"" : "\"m\"";
        return body + "]}";
    };
    const auto sync = [&](const std::string &batch, size_t listings) { return Send(5, "", list(batch, listings)); };
    const std::string head = "{\"errorCode\":0,\"batchID\":\"few\",\"traceID\":\"t\",\"numOfFileScanned\":3,"
                             "\"numOfFileInfected\":3,\"infectedFiles\":[";
    // Until the scan control module has its configuration, no result (255).
    amcmd::Reply r;
    ASSERT_TRUE(WaitFor([&] { return (r = sync("few", 3)).body.rfind(head, 0) == 0; }, kStep)) << r.body << Tail();
    EXPECT_EQ(0, r.result);
    const std::string entry = r.body.substr(head.size(), r.body.find("}}", head.size()) + 2 - head.size());
    EXPECT_EQ(0u, entry.find("{\"eventType\":\"am\",\"event\":{\"path\":\"m\",\"virusName\":\"Eicar_Test\","))
        << r.body;
    EXPECT_EQ(head + entry + "," + entry + "," + entry + "]}", r.body);

    // The body's parse is charged 48 times its size: this one needs nearly
    // the whole budget for it, and its report would need about twice it.
    const size_t listings = (1u << 20) / 48 / 4 - 20;
    r = sync("many", listings);
    EXPECT_EQ(0, r.result);
    const std::string cut = "{\"errorCode\":255,\"batchID\":\"many\",\"traceID\":\"t\",\"numOfFileScanned\":";
    ASSERT_EQ(0u, r.body.find(cut)) << r.body.substr(0, 300) << Tail();
    const size_t scanned = std::stoul(r.body.substr(cut.size()));
    EXPECT_GT(scanned, 100u);
    EXPECT_LT(scanned, listings);
    EXPECT_EQ(0u, r.body.find(cut + std::to_string(scanned) + ",\"numOfFileInfected\":" + std::to_string(scanned) +
                              ",\"infectedFiles\":[" + entry + ","))
        << r.body.substr(0, 300);
    EXPECT_EQ(scanned, tarn_test::CountOf(r.body, entry)) << "one entry per detection so far";
    EXPECT_EQ(r.body.size() - 2, r.body.rfind("]}"));
    // The logger thread writes the line, perhaps after the reply is out;
    // at this level its queue never fills, so the line is not dropped.
    const std::string ended = "[SCANSYNC] batch [many] ended after " + std::to_string(scanned) + " of " +
                              std::to_string(listings) + " paths: no room for more of the report";
    EXPECT_TRUE(WaitFor([&] { return Log().find(ended) != std::string::npos; }, kStep)) << Tail();
    EXPECT_EQ(marked_bytes, ReadFile(work + "/m"));

    // The same list again: its parse leaves less than 2 KiB of the budget
    // free, so it is let in only once the first list gave back its whole
    // charge, entries included; a charge left behind would hold it until
    // its wait ends and refuse it (a report without the batch). How many
    // entries then fit is no measure of that: each is charged by the heap
    // blocks the allocator reports, whose sizes, where it rounds them,
    // depend on what the heap held before.
    ASSERT_GT(48 * list("many", listings).size() + 2048, 1u << 20);
    const amcmd::Reply again = sync("many", listings);
    EXPECT_EQ(0, again.result);
    ASSERT_EQ(0u, again.body.find(cut)) << again.body.substr(0, 300) << Tail();
    const size_t again_scanned = std::stoul(again.body.substr(cut.size()));
    EXPECT_GT(again_scanned, 100u);
    EXPECT_LT(again_scanned, listings);
    EXPECT_EQ(again_scanned, tarn_test::CountOf(again.body, entry)) << "one entry per detection so far";
}

/* A code-5 list of three marked files and one whose name is bytes that are
 * not UTF-8: all four are quarantined and reported, result 0 with their
 * counts and ids; the byte name's entry has a U+FFFD for each such byte and
 * its id restores the file to its own name. */
TEST_F(Road, ScanSyncReportKeepsTheEntryOfAByteName)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());

    const std::string bytes = top + "/bytes", marked = std::string("head ") + kMarker + " tail\n";
    fs::create_directories(bytes);
    const std::vector<std::string> names = {"marked-a.txt", "marked-b.txt", "marked-c.txt", "bad\xff\xfename.txt"};
    std::vector<std::string> paths;
    for (const std::string &n : names) {
        paths.push_back(bytes + "/" + n);
        WriteFile(paths.back(), marked);
    }
    const amcmd::Reply r = Sync(paths);
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0u, r.body.find("{\"errorCode\":0,\"batchID\":\"b\",\"traceID\":\"t\",\"numOfFileScanned\":4,"
                              "\"numOfFileInfected\":4,\"infectedFiles\":["))
        << r.body << Tail();
    // Each entry in list order, with its own id of the store.
    const std::vector<std::string> printed = {paths[0], paths[1], paths[2],
                                              bytes + "/bad\xef\xbf\xbd\xef\xbf\xbdname.txt"};
    std::vector<std::string> ids;
    size_t at = 0;
    for (const std::string &p : printed) {
        at = r.body.find("{\"eventType\":\"am\",\"event\":{\"path\":\"" + p + "\",\"virusName\":\"Eicar_Test\",", at);
        ASSERT_NE(std::string::npos, at) << p << "\n" << r.body;
        const std::string key = "\"action\":3,\"quarantineID\":\"";
        const size_t id_at = r.body.find(key, at) + key.size();
        ids.push_back(r.body.substr(id_at, r.body.find('"', id_at) - id_at));
        EXPECT_TRUE(fs::exists(store + "/" + ids.back())) << ids.back();
    }
    std::vector<std::string> stored = FilesEndingWith(store, ".qtn"), reported = ids;
    std::sort(stored.begin(), stored.end());
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(stored, reported);
    for (const std::string &p : paths)
        EXPECT_EQ(std::string::npos, ReadFile(p).find(kMarker)) << p << ": quarantined";
    EXPECT_EQ(0, Send(17, kHost, ids[3]).result) << Tail();
    EXPECT_EQ(marked, ReadFile(paths[3])) << "restored to its own name";
}

/* A code-5 list as a daemon that leads its own session meets it: a terminal,
 * a FIFO, a device, a folder and a link to a marked file elsewhere are not
 * scanned (no terminal taken, the marked file left whole), and the daemon
 * outlives the terminal's hang-up. Then a long list stopped by code 33 ends
 * at once: the client is answered with code 247, the orderly stop ends
 * within the daemon's exit time-out, and the log keeps its history. */
TEST_F(Road, ScanSyncTakesNoTerminalNorLinkAndAStopEndsALongList)
{
    // The trace level: the scanner's step trace must not flood the log either.
    WriteFile(work + "/qo_am.ini", "main=debug_level=6\n");
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(StartDaemonLeadingASession());
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());
    const std::string clean = scan + "/clean-1.txt", one = kOneScanned;
    ASSERT_EQ(0, TerminalOf(leader)) << "started without a terminal";

    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    const std::string pts = tty.Path(), fifo = scan + "/fifo", link = scan + "/link.txt";
    const std::string marked = top + "/elsewhere.txt", marked_bytes = std::string("head ") + kMarker + " tail\n";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    WriteFile(marked, marked_bytes);
    ASSERT_EQ(0, symlink(marked.c_str(), link.c_str()));
    amcmd::Reply r = Sync({pts, fifo, "/dev/null", scan, link, clean});
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0u, r.body.find(one + "\"numOfFileInfected\":0,\"infectedFiles\":[]}")) << r.body << Tail();
    EXPECT_EQ(marked_bytes, ReadFile(marked)) << "the link's target is left whole";
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(FilesEndingWith(store, ".qtn").empty());
    EXPECT_EQ(0, TerminalOf(leader)) << "the listed terminal was not taken";
    tty.HangUp();
    EXPECT_EQ(0, Send(10, "", "").result);
    EXPECT_EQ(-1, WaitLeader(500ms)) << "the daemon outlives the hang-up\n" << Tail();

    // A long list of distinct files (repeated scans of one file may be cached).
    fs::create_directories(top + "/many");
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) {
        paths.push_back(top + "/many/f" + std::to_string(i) + ".txt");
        WriteFile(paths.back(), std::string(8192, char('a' + i % 26)));
    }
    for (int i = 0; i < 27000; ++i)
        paths.push_back(paths[size_t(i % 3000)]);
    // The body is made before connecting: the daemon cuts a connection that
    // brings no request header within its idle time-out, however loaded the
    // machine that makes the body is.
    std::string body = "{\"batchID\":\"long\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[";
    for (size_t i = 0; i < paths.size(); ++i)
        body += (i ? ",\"" : "\"") + paths[i] + "\"";
    body += "]}";
    amcmd::Reply long_reply;
    long_reply.result = -12345;
    bool answered = false;
    std::string client_error;
    std::atomic<bool> client_done{false};
    std::thread client([&] {
        amcmd::Client c;
        if (c.Connect(work + "/am_cmd_socket")) {
            c.SetTimeoutMs(120000);
            answered = c.Request(5, "", body, long_reply);
        }
        client_error = c.Error();
        client_done = true;
    });
    // The list takes tens of seconds; once the stand-in has it, stop. A
    // client that ends first was refused or cut: no use waiting longer.
    const auto has_long = [&] { return Log().find("[SCANSYNC] batch [long]: 30000 files") != std::string::npos; };
    WaitFor([&] { return client_done || has_long(); }, kStep);
    const bool underway = has_long();
    EXPECT_TRUE(underway) << (client_done ? "the client ended first: " + client_error : "") << "\n" << Tail();
    EXPECT_EQ(0, Send(33, "", "").result);
    const auto stop_sent = std::chrono::steady_clock::now();
    // The orderly stop ends within the exit time-out, whose countdown would
    // end the daemon with status 1.
    EXPECT_EQ(0, WaitLeader(60000ms)) << Tail();
    const double stop_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_sent).count();
    client.join();
    ASSERT_TRUE(answered) << client_error << "\n" << Tail();
    EXPECT_EQ(0, long_reply.result);
    EXPECT_EQ(0u, long_reply.body.find("{\"errorCode\":247,\"batchID\":\"long\"")) << long_reply.body.substr(0, 200);
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("Change TARN state ready done")) << "the log keeps its history";
    EXPECT_FALSE(fs::exists(work + "/qo_am-01.log")) << "no rotation";
    EXPECT_NE(std::string::npos, log.find("Stop IPC channel, TARN is going to shutdown"));
    EXPECT_NE(std::string::npos, log.find("[SCANSYNC] batch [long] ended after ")) << Tail();
    EXPECT_EQ(1u, tarn_test::CountOf(log, "[SCANSYNC] batch [long]: 30000 paths")) << Tail();
    const size_t at = long_reply.body.find("\"numOfFileScanned\":");
    ASSERT_NE(std::string::npos, at) << long_reply.body;
    EXPECT_LT(std::stoul(long_reply.body.substr(at + 19)), 30000ul) << long_reply.body;
    RecordProperty("stop_seconds", std::to_string(stop_s));
    fprintf(stderr, "stop took %.2f s after code 33\n", stop_s);
}

/* A marked file renamed over while its quarantine is under way (the engine
 * stand-in holds the backup until the swap is done): first by a FIFO, then by
 * a link to a terminal. Each code-5 list is answered at once, the entry made
 * from the scanned file and reported done; what was renamed over it stays.
 * The daemon, leading its own session, takes no terminal and outlives the
 * terminal's hang-up; the entries restore the marked bytes. */
TEST_F(Road, QuarantineLeavesWhatIsRenamedOverTheScannedFile)
{
    const std::string hold = root + "/hold-backup";
    setenv("ZENTA_TEST_HOLD_BACKUP", hold.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_NO_FATAL_FAILURE(StartDaemonLeadingASession());
    unsetenv("ZENTA_TEST_HOLD_BACKUP");
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());
    const auto body = [](const std::string &path) {
        return "{\"batchID\":\"b\",\"traceID\":\"t\",\"action\":3,\"fileLists\":[\"" + path + "\"]}";
    };
    const std::string one = kOneScanned;

    tarn_test::PseudoTerminal tty;
    ASSERT_TRUE(tty.Ok());
    const std::string pts = tty.Path();
    const std::string marked_bytes = std::string("head ") + kMarker + " tail\n";
    struct Swap {
        const char *name;
        std::function<int(const std::string &)> make;
        bool (*is)(const fs::path &);
    } swaps[] = {
        {"a FIFO", [](const std::string &at) { return mkfifo(at.c_str(), 0666); },
         [](const fs::path &p) { return fs::is_fifo(fs::symlink_status(p)); }},
        {"a link to a terminal", [&](const std::string &at) { return symlink(pts.c_str(), at.c_str()); },
         [](const fs::path &p) { return fs::is_symlink(p); }},
    };
    std::vector<std::pair<std::string, std::string>> entries; // path, quarantine id
    for (const Swap &swap : swaps) {
        SCOPED_TRACE(swap.name);
        const std::string marked = scan + "/renamed-over-" + std::to_string(entries.size()) + ".txt";
        WriteFile(marked, marked_bytes);
        WriteFile(hold, "");
        amcmd::Reply r;
        r.result = -12345;
        bool answered = false;
        std::thread client([&] {
            amcmd::Client c;
            if (!c.Connect(work + "/am_cmd_socket"))
                return;
            c.SetTimeoutMs(30000);
            answered = c.Request(5, "", body(marked), r);
        });
        const bool held = WaitFor([&] { return fs::exists(hold + ".held"); }, kStep);
        EXPECT_TRUE(held) << Tail();
        EXPECT_EQ(0, swap.make(marked + ".new"));
        EXPECT_EQ(0, rename((marked + ".new").c_str(), marked.c_str()));
        fs::remove(hold);
        client.join();
        ASSERT_TRUE(answered) << "no answer: the quarantine waits on what was renamed over the file\n" << Tail();
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(0u, r.body.find(one + "\"numOfFileInfected\":1,")) << r.body << Tail();
        const std::string key = "\"action\":3,\"quarantineID\":\"";
        const size_t at = r.body.find(key);
        ASSERT_NE(std::string::npos, at) << r.body;
        const std::string qid = r.body.substr(at + key.size(), 6); // code 5 gives it with ".qtn"
        EXPECT_NE(std::string::npos, r.body.find(key + qid + ".qtn\",\"errorCode\":0}}]}")) << r.body;
        EXPECT_TRUE(fs::exists(store + "/" + qid + ".qtn"));
        EXPECT_TRUE(swap.is(marked)) << "what was renamed over the file stays";
        entries.emplace_back(marked, qid);
    }
    EXPECT_EQ(0, TerminalOf(leader)) << "no terminal taken";
    tty.HangUp();
    EXPECT_EQ(0, Send(10, "", "").result);
    EXPECT_EQ(-1, WaitLeader(500ms)) << "the daemon outlives the hang-up\n" << Tail();
    for (const auto &[path, qid] : entries) {
        fs::remove(path);
        EXPECT_EQ(0, Send(17, kHost, qid).result) << Tail();
        EXPECT_EQ(marked_bytes, ReadFile(path)) << "the entry holds the scanned bytes";
    }
}

/* A code-5 list of a marked program that runs (its file cannot be opened for
 * writing) and a marked file on a read-only mount: both are scanned and
 * reported. The program's quarantine goes through: its name is removed, it
 * runs on, and its entry restores its bytes. The file on the read-only mount
 * stays whole, the store keeps no copy of it, and its report entry carries
 * the failed removal. */
TEST_F(Road, ScanSyncScansMarkedFilesThatCannotBeWritten)
{
    const std::string ro_dir = top + "/ro", on_ro = ro_dir + "/marked.txt";
    const std::string marked_bytes = std::string("head ") + kMarker + " tail\n";
    fs::create_directories(ro_dir);
    WriteFile(on_ro, marked_bytes);
    // Made before the daemon starts, which then sees the folder so too.
    tarn_test::ReadOnlyFolder ro(ro_dir);
    if (!ro.error().empty())
        GTEST_SKIP() << "no read-only mount: " << ro.error();
    const std::string busy = scan + "/busy";
    tarn_test::RunningCopy program("/bin/sleep", busy, kMarker, {"600"});
    ASSERT_EQ("", program.error());
    if (!program.busy())
        GTEST_SKIP() << "this kernel lets a running program be opened for writing";
    const std::string program_bytes = ReadFile(busy);

    ASSERT_NO_FATAL_FAILURE(StartService());
    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());

    const amcmd::Reply r = Sync({busy, on_ro});
    EXPECT_EQ(0, r.result);
    EXPECT_EQ(0u, r.body.find("{\"errorCode\":0,\"batchID\":\"b\",\"traceID\":\"t\",\"numOfFileScanned\":2,"
                              "\"numOfFileInfected\":2,\"infectedFiles\":["))
        << r.body << Tail();
    const auto entry = [&](const std::string &path) {
        const size_t at = r.body.find("{\"eventType\":\"am\",\"event\":{\"path\":\"" + path +
                                      "\",\"virusName\":\"Eicar_Test\",");
        return at == std::string::npos ? std::string() : r.body.substr(at, r.body.find("}}", at) + 2 - at);
    };
    const std::string quarantined = entry(busy), kept = entry(on_ro);
    const std::string key = "\"action\":3,\"quarantineID\":\"";
    const size_t id_at = quarantined.find(key);
    ASSERT_NE(std::string::npos, id_at) << r.body;
    const std::string qid = quarantined.substr(id_at + key.size(), 6); // code 5 gives it with ".qtn"
    EXPECT_NE(std::string::npos, quarantined.find(key + qid + ".qtn\",\"errorCode\":0}}")) << r.body;
    EXPECT_FALSE(tarn_test::FileExists(busy)) << "the running program's name is removed";
    EXPECT_TRUE(program.Running());
    ASSERT_NE(std::string::npos, kept.find("\"action\":3,")) << r.body;
    EXPECT_EQ(std::string::npos, kept.find("\"errorCode\":0}}")) << "the removal failed: " << kept;
    EXPECT_EQ(marked_bytes, ReadFile(on_ro));
    EXPECT_EQ(1u, FilesEndingWith(store, ".qtn").size()) << "no entry of the file left in place: " << kept;

    EXPECT_EQ(0, Send(17, kHost, qid).result) << Tail();
    EXPECT_EQ(program_bytes, ReadFile(busy)) << "the entry holds the program's bytes";
}

/* The working folder found open to all, holding another user's logs and
 * names like the engine's pattern files, with a folder of root's at the
 * first name the old one would be moved to: the run script's one refusal,
 * its command run as root would paste it, and the next start serves and
 * detects; what that user left stays behind, and nothing is moved into
 * root's folder. */
TEST_F(Road, AWorkingFolderFoundOpenIsReplacedAndTheNextStartDetects)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: lays files of another user (nobody)";
    for (const char *name : {"qo_am.log", "qo_am-01.log", "mrv$ulk.999", "kyblack.999"}) {
        WriteFile(work + "/" + name, "theirs\n");
        ASSERT_EQ(0, chown((work + "/" + name).c_str(), tarn_test::kNobody, tarn_test::kNobody));
    }
    ASSERT_EQ(0, chmod(work.c_str(), 0777));
    ASSERT_TRUE(tarn_test::MakeFolders(work + ".untrusted"));
    ASSERT_NO_FATAL_FAILURE(StartService());
    StartDaemon();
    ASSERT_EQ(1, daemon->Wait(kStep)) << ReadFile(root + "/run.log");
    const std::string said = ReadFile(root + "/run.log"), key = "mend them all at once (";
    const size_t from = said.find(key), to = said.find("); not starting.\n", from);
    ASSERT_NE(std::string::npos, to) << said;
    const std::string command = said.substr(from + key.size(), to - from - key.size());
    ASSERT_EQ(0, tarn_test::RunShell(command)) << command;
    EXPECT_TRUE(fs::is_empty(work + ".untrusted"));
    EXPECT_TRUE(fs::exists(work + ".untrusted.1/mrv$ulk.999"));
    EXPECT_FALSE(fs::exists(work + "/mrv$ulk.999"));
    EXPECT_EQ("main=debug_level=8\n", ReadFile(work + "/qo_am.ini")) << "root's own settings carried over";

    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());
    const amcmd::Reply r = Sync({scan + "/marked-1.txt"});
    EXPECT_EQ(0, r.result);
    EXPECT_NE(std::string::npos, r.body.find("\"numOfFileInfected\":1,")) << r.body << Tail();
    EXPECT_NE(std::string::npos, r.body.find("\"virusName\":\"Eicar_Test\"")) << r.body;
}

/* A code-5 path with a NUL inside ("a.txt\u0000.jpg") names no file: the name
 * before the NUL, a marked file, is neither scanned nor quarantined, and the
 * batch's log line counts the path as one that cannot be opened. */
TEST_F(Road, ScanSyncActsOnNoNameCutAtANul)
{
    ASSERT_NO_FATAL_FAILURE(StartService());
    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(ConfigureTheHostUntilListsAreScanned());
    const std::string clean = scan + "/clean-1.txt";

    const std::string marked = scan + "/a.txt", marked_bytes = std::string("head ") + kMarker + " tail\n";
    WriteFile(marked, marked_bytes);
    const amcmd::Reply r = Sync({marked + "\\u0000.jpg", clean}, "nul");
    EXPECT_EQ(0, r.result);
    EXPECT_EQ("{\"errorCode\":0,\"batchID\":\"nul\",\"traceID\":\"t\",\"numOfFileScanned\":1,\"numOfFileInfected\":0,"
              "\"infectedFiles\":[]}",
              r.body)
        << Tail();
    EXPECT_EQ(marked_bytes, ReadFile(marked)) << "the name before the NUL is left alone";
    EXPECT_TRUE(FilesEndingWith(store, ".qtn").empty());
    // The log is written by its own thread: waited for.
    EXPECT_TRUE(WaitFor(
        [&] {
            return Log().find("[SCANSYNC] batch [nul]: 2 paths, 1 scanned, 0 infected; not scanned: 0 links, 0 not "
                              "regular files, 1 not openable") != std::string::npos;
        },
        kStep))
        << Tail();
}

} // namespace
