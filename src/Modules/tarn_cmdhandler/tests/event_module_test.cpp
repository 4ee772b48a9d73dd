// The event path as the daemon runs it: the command channel module loaded by
// the module manager beside the dispatcher stand-in and the recorders, events
// sent as their senders send them, and the agent's listeners on the real
// socket paths of a temporary working folder.
#include <gtest/gtest.h>

#include "event_test_util.h"
#include "recorder_control.h"
#include "tarn_test/events.h"
#include "tarn_test/wait.h"

namespace {

modtest::ModuleRoot g_root({"libtarn_dispatcher.so", "libtarn_cmdhandler.so", "libtarn_recorder_appctl.so",
                            "libtarn_recorder_integrity.so"});

constexpr uint32_t kDispatcher = 0x00119000, kCmd = 0x00132000, kAppCtl = 0x00525800, kIntegrity = 0x00596000;

void SendAsync(uint32_t id, uint32_t src, void *payload, uint64_t size, tarn_event_destructor_fn destructor,
               uint32_t flags = 0)
{
    tarn_event_t *ev = tarn_event_alloc(0);
    ev->dst_module_id = kCmd;
    ev->src_module_id = src;
    ev->event_id = id;
    ev->payload = payload;
    ev->payload_size = size;
    ev->payload_destructor = destructor;
    ev->flags = flags;
    send_tarn_event_async(ev);
    tarn_event_release(ev);
}

template <typename T> T *HeapCopy(const T &v)
{
    T *p = static_cast<T *>(malloc(sizeof(T)));
    memcpy(p, &v, sizeof(T));
    return p;
}

} // namespace

TEST(EventPathThroughTheModule, EventsReachTheAgentAndStopClosesBothConnections)
{
    evtest::Agent agent;
    ASSERT_TRUE(agent.StartBoth());
    ASSERT_NE(nullptr, init_tarn_ctx());
    ASSERT_TRUE(cmdtest::LoadModules({{"CORE", "libtarn_dispatcher.so", kDispatcher, ""},
                                      {"CORE", "libtarn_cmdhandler.so", kCmd, ""},
                                      {"CORE", "libtarn_recorder_appctl.so", kAppCtl, ""},
                                      {"CORE", "libtarn_recorder_integrity.so", kIntegrity, ""}}));

    // A scan result from the scan module: asynchronous, serial and droppable.
    tarn_scan_result *r = tarn_event_new_scan_result();
    strcpy(r->vm_id, "vm-m");
    r->target = strdup("/srv/eicar.com");
    r->config_id = 1;
    r->virus_head = r->virus_tail = static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
    strcpy(r->virus_head->name, "Eicar_test_file");
    r->nr_virus = 1;
    SendAsync(TARN_EVENT_CMDHANDLER_SCAN_RESULT, TARN_MODULE_ODS, r, sizeof(*r),
              reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_scan_result),
              TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL);
    ASSERT_TRUE(agent.WaitFrames(1));

    // A scan state, an application-control notification and an inventory report.
    tarn_scan_vm_state st;
    memset(&st, 0, sizeof(st));
    strcpy(st.vm_id, "vm-m");
    st.profile_type = 2;
    st.scan_type = 2;
    SendAsync(TARN_EVENT_CMDHANDLER_SCAN_PAUSED, TARN_MODULE_ODS, HeapCopy(st), sizeof(st), nullptr);
    ASSERT_TRUE(agent.WaitFrames(2));
    SendAsync(TARN_EVENT_CMDHANDLER_AC_NOTIFICATIONS, kAppCtl, strdup("ac!"), 3, nullptr);
    ASSERT_TRUE(agent.WaitFrames(3));
    tarn_ac_inv_report_t inv = {12, 1, 2, 3};
    SendAsync(TARN_EVENT_CMDHANDLER_AC_INVENTORY_REPORT, kAppCtl, HeapCopy(inv), sizeof(inv), nullptr);
    ASSERT_TRUE(agent.WaitFrames(4));
    // A quarantine-full notice as the scan module sends it: the record
    // attached after allocation, its size not stated.
    auto *full = static_cast<tarn_qtn_full_t *>(calloc(1, sizeof(tarn_qtn_full_t)));
    strcpy(full->vm_id, "vm-q");
    full->usage_kb = 3145728;
    full->limit_mb = 3072;
    full->file_size = 4096;
    SendAsync(TARN_EVENT_CMDHANDLER_QUARANTINE_FULL, TARN_MODULE_SCANCTRL, full, 0, free);
    ASSERT_TRUE(agent.WaitFrames(5));

    // An application-control scan state goes to its module, not to the agent.
    st.profile_type = 6;
    SendAsync(TARN_EVENT_CMDHANDLER_SCAN_STOPPED, TARN_MODULE_ODS, HeapCopy(st), sizeof(st), nullptr);
    std::vector<recorder::Record> recs;
    ASSERT_TRUE(tarn_test::WaitFor([&] {
        for (auto &x : recorder::Take(kAppCtl))
            recs.push_back(x);
        return !recs.empty();
    }));
    EXPECT_EQ(recs[0].event_id, TARN_EVENT_CMDHANDLER_SCAN_STOPPED);
    EXPECT_EQ(recs[0].src, kCmd);
    EXPECT_EQ(recs[0].payload.substr(0, 4), "vm-m");

    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    auto f = agent.Frames();
    ASSERT_EQ(5u, f.size());
    EXPECT_EQ(f[0].hdr.code, 2);
    EXPECT_EQ(f[0].Vm(), "vm-m");
    EXPECT_NE(f[0].body.find("malwareName=\"Eicar_test_file\""), std::string::npos) << f[0].body;
    EXPECT_EQ(f[1].body, "9004|1|vm scan paused");
    EXPECT_EQ(f[2].socket, "ac");
    EXPECT_EQ(f[2].body, "ac!");
    EXPECT_EQ(f[3].hdr.code, 12);
    EXPECT_EQ(f[3].body, "2|1|3");
    EXPECT_EQ(f[4].Vm(), "vm-q");
    EXPECT_EQ(f[4].body, "9011|3072|3072|4096|appliance quarantine limit");

    // Scan results dropped under overload are freed with their payload
    // (LSan): with delivery paused and a limit of one pending event, the
    // first is kept and the next two are dropped.
    agent.Clear();
    tarn_ctx_t *ctx = get_tarn_ctx();
    const int32_t dropped0 = __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST);
    const int saved_max = tarn_max_event;
    tarn_max_event = 1;
    tarn_event_thread_stop();
    for (int i = 0; i < 3; ++i) {
        tarn_scan_result *res = tarn_event_new_scan_result();
        strcpy(res->vm_id, "vm-d");
        res->target = strdup("/srv/dropped");
        res->virus_head = res->virus_tail =
            static_cast<tarn_scan_virus_info *>(calloc(1, sizeof(tarn_scan_virus_info)));
        strcpy(res->virus_head->name, "Dropped");
        res->virus_head->layer_path = strdup("(inner)");
        res->nr_virus = 1;
        SendAsync(TARN_EVENT_CMDHANDLER_SCAN_RESULT, TARN_MODULE_ODS, res, sizeof(*res),
                  reinterpret_cast<tarn_event_destructor_fn>(tarn_event_free_scan_result),
                  TARN_EVENT_FLAG_DROPPABLE | TARN_EVENT_FLAG_SERIAL);
    }
    tarn_event_thread_resume();
    tarn_max_event = saved_max;
    EXPECT_EQ(2, __atomic_load_n(&ctx->dropped, __ATOMIC_SEQ_CST) - dropped0);
    ASSERT_TRUE(tarn_test::WaitForNoPendingEvents());
    ASSERT_TRUE(agent.WaitFrames(1));
    EXPECT_EQ(1u, agent.Count());

    // Module stop closes both connections.
    ModuleMgr::GetInstance()->StopAllModules();
    EXPECT_TRUE(tarn_test::WaitFor([&] { return agent.am.Closes() == 1 && agent.ac.Closes() == 1; }));
    cmdtest::UnloadModules();
}
