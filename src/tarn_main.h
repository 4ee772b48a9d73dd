/* Start-up, main loop and shut-down of the daemon. */
#ifndef TARN_MAIN_H
#define TARN_MAIN_H

#include <cstdint>
#include <string>

#include <wx/log.h>

struct _tarn_ctx;

/* Routes the widget library's log messages into the daemon log. */
class CTarnLog : public wxLog {
protected:
    void DoLogText(const wxString &msg) override;
};

/* Sends a payload-less event from the daemon core. 0 on success, -1 when no
 * event could be allocated. */
int tarn_main_send_event(uint32_t event_id, uint32_t dst, bool sync);

/* Reads the daemon-core events until the daemon must stop; returns 0. */
int main_runloop(struct _tarn_ctx *ctx);

/* OpenSSL start-up: provider path and configuration file from the library
 * folder; with fips, FIPS properties for the whole process. Returns the
 * configuration file it loaded (or tried to). */
std::string crypto_init(bool fips);

/* Starts the widget library in the calling thread, which it then takes for
 * its main thread. False when it cannot start. */
bool tarn_widget_init();

/* The whole program; returns the exit status. */
int tarn_main(int argc, char **argv);

#endif
