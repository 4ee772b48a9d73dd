// The notification store: per guest the texts the agent sent (command 19),
// handed out by the get-notifications event and dropped with the guest.
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "cmd_handler_rq.h"
#include "tarn_log.h"

namespace {

constexpr size_t kNotificationsPerGuest = 100;

std::mutex g_notify_mu;
std::map<std::string, std::deque<std::string>> g_notifications;
/* Bytes of every stored text; guarded by g_notify_mu like the store. */
size_t g_notify_bytes = 0;

size_t TextBytes(const std::deque<std::string> &list)
{
    size_t n = 0;
    for (const std::string &t : list)
        n += t.size();
    return n;
}

/* Removes a guest's list; under g_notify_mu. */
void EraseGuest(std::map<std::string, std::deque<std::string>>::iterator it)
{
    g_notify_bytes -= TextBytes(it->second);
    g_notifications.erase(it);
}

} // namespace

namespace cmd_rq {

int am_notify(Rq &rq)
{
    std::string text(rq.body ? rq.body : "", rq.body ? rq.len : 0);
    const cmd_handler_options &opt = cmd_handler_current_options();
    const std::string guest(rq.vm, VmLen(rq.vm));
    std::lock_guard<std::mutex> g(g_notify_mu);
    auto it = g_notifications.find(guest);
    if (it == g_notifications.end()) {
        /* A body may be large and guests are named by the peer: the whole
         * store is bounded, and a text past a bound is refused as a whole. */
        if (g_notifications.size() >= opt.notify_max_guests) {
            TARN_LOG(3, "vm[%s] notification refused: %zu guests hold notifications, the limit", rq.vm,
                     g_notifications.size());
            return -1;
        }
    }
    const std::deque<std::string> empty;
    const std::deque<std::string> &current = it == g_notifications.end() ? empty : it->second;
    size_t before = current.size();
    bool duplicate = std::find(current.begin(), current.end(), text) != current.end();
    if (!duplicate) {
        size_t dropped = current.size() >= kNotificationsPerGuest ? current.front().size() : 0;
        if (g_notify_bytes - dropped + text.size() > opt.notify_max_bytes) {
            TARN_LOG(3, "vm[%s] notification of %zu bytes refused: the store holds %zu of %ju bytes", rq.vm,
                     text.size(), g_notify_bytes, static_cast<uintmax_t>(opt.notify_max_bytes));
            return -1;
        }
    }
    auto &list = it == g_notifications.end() ? g_notifications[guest] : it->second;
    if (!duplicate) {
        g_notify_bytes += text.size();
        list.push_back(std::move(text));
    }
    size_t after = list.size();
    if (list.size() > kNotificationsPerGuest) {
        g_notify_bytes -= list.front().size();
        list.pop_front();
    }
    TARN_LOG(6, "vm[%s] notifications before:%d after:%d duplicate:%d", rq.vm, static_cast<int>(before),
             static_cast<int>(after), duplicate ? 1 : 0);
    return 0;
}

void DropNotifications(const QoAm_VmId &vm)
{
    std::lock_guard<std::mutex> g(g_notify_mu);
    auto it = g_notifications.find(std::string(vm, VmLen(vm)));
    if (it != g_notifications.end())
        EraseGuest(it);
}

} // namespace cmd_rq

extern "C" int qoam_get_notifications(const char *vm_id, tarn_notification_list *list)
{
    if (!should_execute_ipc_command(__func__))
        return -1;
    if (!vm_id || !list)
        return -1;
    std::deque<std::string> taken;
    {
        std::lock_guard<std::mutex> g(g_notify_mu);
        auto it = g_notifications.find(std::string(vm_id, strnlen(vm_id, sizeof(QoAm_VmId) - 1)));
        if (it == g_notifications.end())
            return 0;
        /* A guest without texts holds no share of the store's bounds. */
        taken.swap(it->second);
        g_notifications.erase(it);
        g_notify_bytes -= TextBytes(taken);
    }
    size_t total = taken.size() + list->count;
    auto give_back = [&]() {
        /* Nothing is lost: the texts go back in front of any newer ones. */
        std::lock_guard<std::mutex> g(g_notify_mu);
        auto &list_now = g_notifications[std::string(vm_id, strnlen(vm_id, sizeof(QoAm_VmId) - 1))];
        g_notify_bytes -= TextBytes(list_now);
        list_now.insert(list_now.begin(), taken.begin(), taken.end());
        while (list_now.size() > kNotificationsPerGuest)
            list_now.pop_front();
        g_notify_bytes += TextBytes(list_now);
        TARN_LOG(3, "[CmdHdlr] Can not hand out %zu notifications of vm[%s]", taken.size(), vm_id);
        return -1;
    };
    auto **texts = static_cast<char **>(calloc(total, sizeof(char *)));
    if (!texts)
        return give_back();
    size_t i = 0;
    for (const std::string &t : taken) {
        texts[i] = strdup(t.c_str());
        if (!texts[i]) {
            for (size_t j = 0; j < i; ++j)
                free(texts[j]);
            free(texts);
            return give_back();
        }
        ++i;
    }
    for (uint32_t k = 0; k < list->count; ++k)
        texts[i++] = list->texts[k];
    free(list->texts);
    list->texts = texts;
    list->count = static_cast<uint32_t>(total);
    return 0;
}

void qoam_notifications_clear()
{
    std::lock_guard<std::mutex> g(g_notify_mu);
    g_notifications.clear();
    g_notify_bytes = 0;
}
