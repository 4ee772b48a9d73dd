/* The widget library inside the daemon: its start-up and its log target. */
#ifndef TARN_WIDGET_LOG_H
#define TARN_WIDGET_LOG_H

#include <wx/log.h>

/* Routes the widget library's log messages into the daemon log (level 2,
 * the text in UTF-8). */
class CTarnLog : public wxLog {
protected:
    void DoLogText(const wxString &msg) override;
};

/* Starts the widget library in the calling thread, which it then takes for
 * its main thread. False when it cannot start. */
bool tarn_widget_init();

/* Makes a CTarnLog the active target, verbose, at information level, with
 * the calling thread's logging on. Called before any other thread starts:
 * the settings are plain variables that every logging thread reads. */
void tarn_widget_log_setup();

#endif
