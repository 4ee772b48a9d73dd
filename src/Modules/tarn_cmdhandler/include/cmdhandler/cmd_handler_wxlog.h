/* Switches the wx library's logging off for the running thread while it
 * exists (commands and the configuration reload). */
#ifndef CMD_HANDLER_WXLOG_H
#define CMD_HANDLER_WXLOG_H

class WxLogOff {
public:
    WxLogOff();
    ~WxLogOff();
    WxLogOff(const WxLogOff &) = delete;
    WxLogOff &operator=(const WxLogOff &) = delete;

private:
    const bool shared_;
    bool saved_ = true;
};

#endif
