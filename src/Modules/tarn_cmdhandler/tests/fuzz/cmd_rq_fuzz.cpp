// libFuzzer target: hostile peers of the command socket. The dispatcher
// stand-in, the fake scan module and one recorder per outside module are
// loaded as in the dispatch test; each input sets how the recorders answer
// and is then played either through a real connection to the command server
// or straight into do_rq.
//
// Input layout:
//   byte 0     bit 7: straight into do_rq (else over the socket);
//              bit 6: the rest is a module argument string instead;
//              bits 0-1: how every recorder answers (none, sized bytes,
//              unsized text, dispatch data)
//   byte 1     n, the length of the recorders' answer
//   n bytes    the answer
//   the rest   the wire: request headers (68 bytes) each followed by its body
//
// Over the socket the replies are checked against the framing: one reply per
// complete request, in order, with its seq, and a body only when the result
// is 0.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd_test_util.h"
#include "recorder_control.h"

namespace {

const uint32_t kRecorderIds[] = {0x00232000, 0x00319000, 0x00332000, 0x00525800, 0x0054B000, 0x00564000,
                                 0x0057D000, 0x00596000, 0x00600400, 0x00732000, 0x00500400};
const char *const kRecorderNames[] = {"ods",       "rtscan",    "rtstopn",  "appctl",     "recommend", "sap",
                                      "sensor",    "integrity", "hangtest", "activation", "scansync"};
constexpr uint32_t kMaxBody = 1u << 20;
constexpr uint32_t kRecommendId = 0x0054B000;

cmdtest::Server *g_server;

void Quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void Fail(const char *what)
{
    fprintf(stderr, "cmd_rq_fuzz: %s\n", what);
    __builtin_trap();
}

/* The code 36 request names a file the scan module writes: keep the fuzzer
 * from writing anywhere it likes by sending those to a recorder instead.
 * Code 33 would end the server under the running input: status instead. */
void Defuse(std::string &wire)
{
    size_t off = 0;
    while (off + sizeof(QoAmRqHdr) <= wire.size()) {
        QoAmRqHdr h;
        memcpy(&h, wire.data() + off, sizeof(h));
        if (h.code == QOAM_CMD_TOPN_SCANNED_FILES) {
            h.code = QOAM_CMD_TOPN_BUSY_PROCESS;
            memcpy(wire.data() + off, &h, sizeof(h));
        } else if (h.code == QOAM_CMD_STOP_PROCESS) {
            h.code = QOAM_CMD_GET_QOVA_STATUS;
            memcpy(wire.data() + off, &h, sizeof(h));
        }
        if (h.data_len > kMaxBody)
            break;
        off += sizeof(h) + h.data_len;
    }
}

/* A result size of all ones announces a NUL-terminated text, and only the
 * recommendation scan module answers so: the others get the sized bytes. */
void SetAnswers(unsigned kind, const std::string &answer)
{
    for (uint32_t id : kRecorderIds) {
        if (kind != RECORDER_ANSWER_UNSIZED)
            recorder::SetAnswer(id, 0, static_cast<recorder_answer_kind>(kind), answer);
        else if (id == kRecommendId)
            recorder::SetAnswer(id, 0, RECORDER_ANSWER_UNSIZED, answer + std::string(1, '\0'));
        else
            recorder::SetAnswer(id, 0, RECORDER_ANSWER_BYTES, answer);
    }
}

void Direct(const std::string &wire)
{
    size_t off = 0;
    while (off + sizeof(QoAmRqHdr) <= wire.size()) {
        QoAmRqHdr h;
        memcpy(&h, wire.data() + off, sizeof(h));
        off += sizeof(h);
        h.vm_id[sizeof(h.vm_id) - 1] = '\0';
        size_t len = h.data_len;
        if (len > wire.size() - off)
            len = wire.size() - off; /* what a peer that ends early leaves */
        std::vector<char> body(wire.begin() + static_cast<long>(off), wire.begin() + static_cast<long>(off + len));
        body.push_back('\0');
        off += len;
        std::string text;
        void *bin = nullptr;
        uint32_t bin_len = 0;
        do_rq(&h, len ? body.data() : nullptr, static_cast<uint32_t>(len), text, &bin, &bin_len);
        if (bin && bin_len == 0)
            Fail("binary reply without a length");
        free(bin);
    }
}

void OverSocket(const std::string &wire)
{
    amcmd::Client c;
    if (!c.Connect(g_server->Path()))
        Fail("connect");
    std::thread writer([&] {
        c.SendRaw(wire.data(), wire.size());
        shutdown(c.Fd(), SHUT_WR);
    });
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t r = recv(c.Fd(), buf, sizeof(buf), 0);
        if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    writer.join();

    /* Every complete request within the bound has its reply, in order. */
    size_t off = 0, roff = 0;
    while (off + sizeof(QoAmRqHdr) <= wire.size()) {
        QoAmRqHdr h;
        memcpy(&h, wire.data() + off, sizeof(h));
        if (h.data_len > kMaxBody || h.data_len > wire.size() - off - sizeof(h))
            break;
        off += sizeof(h) + h.data_len;
        QoAmRspHdr rsp;
        if (got.size() - roff < sizeof(rsp))
            Fail("missing reply");
        memcpy(&rsp, got.data() + roff, sizeof(rsp));
        roff += sizeof(rsp);
        if (rsp.seq != h.seq)
            Fail("reply out of order");
        if (rsp.result == 0) {
            if (got.size() - roff < rsp.length)
                Fail("short reply body");
            roff += rsp.length;
        }
    }
    if (roff != got.size())
        Fail("bytes after the last reply");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    std::vector<std::string> files = {"libtarn_dispatcher.so", "libtarn_fakescan.so"};
    for (const char *n : kRecorderNames)
        files.push_back(std::string("libtarn_recorder_") + n + ".so");
    static modtest::ModuleRoot root(files);
    std::filesystem::current_path(root.Work());
    if (!init_tarn_ctx())
        Fail("init_tarn_ctx");
    g_log_set_default_handler(Quiet, nullptr);
    tarn_log_mask = 0xFF; /* every log line is formatted, none is written */
    std::vector<cmdtest::Mod> mods = {{"CORE", "libtarn_dispatcher.so", 0x00119000, ""},
                                      {"CORE", "libtarn_fakescan.so", 0x0047D000,
                                       "entries=q1:q2,silent=qsilent,fail_id=qfail,fail_code=-77"}};
    for (size_t i = 0; i < sizeof(kRecorderIds) / sizeof(kRecorderIds[0]); ++i)
        mods.push_back({"CORE", std::string("libtarn_recorder_") + kRecorderNames[i] + ".so", kRecorderIds[i],
                        i == 0 ? "record=0,subscribe=0x119009:0x11900A:0x11900B:0x11900F:0x119011" : "record=0"});
    if (!cmdtest::LoadModules(mods))
        Fail("loading the modules");
    cmd_handler_options opts;
    opts.max_body_bytes = kMaxBody;
    g_server = new cmdtest::Server(opts);
    if (!g_server->Ready())
        Fail("server");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    if (data[0] & 0x40) {
        std::string args(reinterpret_cast<const char *>(data + 1), size - 1);
        cmd_handler_options o;
        cmd_handler_parse_options(args.c_str(), o);
        if (o.max_body_bytes == 0)
            Fail("a zero body bound");
        return 0;
    }
    const bool direct = data[0] & 0x80;
    const unsigned kind = data[0] & 3;
    size_t n = data[1];
    if (n > size - 2)
        n = size - 2;
    std::string answer(reinterpret_cast<const char *>(data + 2), n);
    std::string wire(reinterpret_cast<const char *>(data + 2 + n), size - 2 - n);
    Defuse(wire);

    cmd_handler_set_stop(0);
    qoam_notifications_clear();
    SetAnswers(kind, answer);
    if (direct)
        Direct(wire);
    else
        OverSocket(wire);
    /* Codes 8 and 33 leave events on the main-loop queue. */
    while (tarn_event_t *ev = tarn_event_main_queue_pop(get_tarn_ctx(), 0))
        tarn_event_release(ev);
    return 0;
}
