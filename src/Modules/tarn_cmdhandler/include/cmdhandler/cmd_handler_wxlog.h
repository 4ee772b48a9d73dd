/* Switches the wx library's logging off while it exists (commands and the
 * configuration reload); on threads the wx library does not know it does
 * nothing, as touching wx there leaks per-thread state. */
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
};

#endif
