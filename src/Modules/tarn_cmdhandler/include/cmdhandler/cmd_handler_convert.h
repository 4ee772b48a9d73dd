/* Configuration converters of the command channel: the anti-malware
 * documents become the daemon's configuration records, the custom
 * suspicious-object list files and the per-guest scan-cache settings.
 *
 * Every converter returns null (or -1) after freeing what it built, so that
 * a failed command or reload leaves the configuration in force. Callers
 * serialise the converters (they share the list files and the CPU label). */
#ifndef CMD_HANDLER_CONVERT_H
#define CMD_HANDLER_CONVERT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "QoaCore/AgentCoreChildren.h"
#include "QoaPluginAm/AmGlobalConfig.h"
#include "QoaPluginAm/AmVmConfig.h"
#include "tarn_am_config.h"

/* Profile indexes are 8 bits with 255 for none, so a guest holds at most
 * this many scan profiles; a larger document is refused. */
#define CMD_CONVERT_MAX_PROFILES 128
/* Real-time priorities start here; only a lower number takes an hour. */
#define CMD_CONVERT_NO_PRIORITY 127

/* Action code of the documents (1 to 5) in engine terms; 255 otherwise. */
int convert_am_action(int code);
/* The second action that may follow an engine first action. */
int convert_second_action(int first, int second);
/* The four file-hash switches of a guest as TARN_HASH_* bits. */
uint8_t convert_file_hash_bits(const QoaPluginAm::CAmFileHashSetting &setting);

tarn_global_config *convert_global_config(const QoaPluginAm::CAmGlobalConfig &config, int from_agent,
                                          int *list_changed);
/* vm_id: the guest's identifier (at most 47 characters are kept). */
tarn_vm_config *convert_vm_config(const char *vm_id, const QoaPluginAm::CAmVmConfig &config, int from_agent);
tarn_am_config *convert_am_config(const QoaPluginAm::CAmVmConfig &vm, const QoaPluginAm::CAmConfig &profile);
/* priorities: the 168 current hour priorities. 0, or -1 when the schedule
 * of a real-time assignment is missing. */
int convert_am_assignment(const QoaPluginAm::CAmVmConfig &vm, const QoaPluginAm::CAmAssignment &assignment,
                          tarn_am_assignment *block, int *priorities);
/* Frees the profiles no index refers to and renumbers the others; 0. */
int compact_vm_config(tarn_vm_config *config);
/* The profile as XML without its identity, lists, actions and CPU usage:
 * profiles that differ only there give the same text (UTF-8). The profile
 * is left as it was. */
std::string normalise_am_config(QoaPluginAm::CAmConfig &profile);
/* The hour text of a schedule (one character per hour); false when none. */
bool get_hour_of_week(int schedule_id, const QoaCore::CSchedules &schedules, std::string &hours);
/* Splits a comma-separated server text into the record's server list; 0, or
 * -1 when memory runs out (the record is then unchanged). */
int parse_pelk_servers(tarn_global_config *config, const char *text);
/* Appends the name of every feature whose state is 1. */
void get_active_features(const QoaCore::CFeatures &features, std::vector<std::string> &names);

/* Items of a list of identified elements. */
QoaCore::CIdObject *find_idobject(int id, const QoaCore::XMLObjectList &list);
int get_idobject_index(int id, const QoaCore::XMLObjectList &list); /* -1 when absent */
int count_idobject(const QoaCore::XMLObjectList &list);
/* The items text of the element with that identifier, or null. */
const wxString *find_items(int id, const QoaCore::XMLObjectList &list);

/* Writes one list file through its temporary file: `count` entries of
 * TARN_BRAMBLE_ENTRY_SIZE bytes. An unchanged list leaves the file as it
 * was; an empty one removes the file. Sets *changed to 1 when the file
 * changed. 0, or the negative error number. */
int write_bramble_list_data(const char *tmp_path, const char *final_path, const unsigned char *entries, size_t count,
                            int *changed);
/* Syncs the folder that holds path, so that a rename into it lasts; false
 * (logged) when it cannot. */
bool cmd_sync_folder_of(const char *path);
/* One 64-byte list entry from a suspicious object. */
void convert_bramble_entry(const QoaPluginAm::CAmSuspiciousObject &object, unsigned char *entry);

/* The CPU label of the last converted global configuration ("UL" before). */
std::string cmd_convert_cpu_label();

#endif
