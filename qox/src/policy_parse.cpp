// Policy document parser: expat callbacks dispatching on one element state.
#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "qox/qoc_compile.h"
#include "qox/qoc_payload.h"

namespace {

// State numbers shared with the payload units: 0, 1, 2, 3 and 6 must keep the values of the same
// names in payload_internal.h, since both sides read and set c.state.
constexpr int ST_TOP = 0, ST_TYPE = 1, ST_CONTEXT = 2, ST_FILTER = 3, ST_ENGINE = 4, ST_RULE = 5, ST_CONTYPE = 6,
              ST_LOGPOL = 7, ST_USERLIST = 9;

// Recovers the compile context that qoc_parse_document registers as expat user data.
qoc_ctx& ctx(void* ud) { return *static_cast<qoc_ctx*>(ud); }

// Ends the whole process with status 1 after a message on stderr.
[[noreturn]] void out_of_memory() {
    std::fputs("memory allocation failur\n", stderr);
    std::exit(1);
}

// Room in the type program node array before every element.
void make_type_room(qoc_ctx& c) {
    auto& nodes = c.hdr->program->type_nodes;
    // Keeps at least 16 free slots. Growth starts at 32 and then adds half the capacity, so 32
    // slots with 20 used become 48. A failed reservation is reported and parsing goes on.
    if (nodes.capacity() - nodes.size() < 16) {
        try {
            nodes.reserve(nodes.capacity() == 0 ? 32 : nodes.capacity() + nodes.capacity() / 2);
        } catch (const std::bad_alloc&) {
            errf(&c, "alloc typetab failed");
        }
    }
}

void assemble_pending(qoc_ctx& c) {
    // Buffered character data is handed on before any element boundary, so text is processed under
    // the element state it was read in.
    if (!c.text.empty()) processTextData(&c);
}

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }
// Some element names are matched exactly and others case-insensitively through strcasecmp.
bool icase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

void start_top(qoc_ctx& c, const char* name, const char** atts) {
    // conType, sslConfig and context raise the nesting depth that qoc_end lowers; a filter does
    // not. SystemSetting and InterfaceConfig are handled here and leave the state at top.
    if (is(name, "conType") || is(name, "sslConfig")) {
        qoc_payload_open_contype(c, name, atts);
        ++c.depth;
        c.state = ST_CONTYPE;
    } else if (is(name, "filter") || icase(name, "payloadfilter")) {
        qoc_payload_open_filter(c, name, atts);
        c.state = ST_FILTER;
    } else if (is(name, "fset")) {
        // accepted, nothing else
    } else if (icase(name, "PacketEngine")) {
        c.state = ST_ENGINE;
    } else if (icase(name, "SystemSetting")) {
        parse_system_setting(c, atts);
    } else if (is(name, "context")) {
        qoc_payload_open_context(c, atts);
        ++c.depth;
        c.state = ST_CONTEXT;
    } else if (icase(name, "InterfaceConfig")) {
        parseInterfaceConfig(c, atts);
    } else {
        errf(&c, "unrecognised element");
    }
}

}  // namespace

void qoc_start(void* ud, const char* name, const char** atts) {
    qoc_ctx& c = ctx(ud);
    assemble_pending(c);
    make_type_room(c);
    // Each element first flushes pending text and makes node room, then goes to the handler of the
    // current state; the four payload states share one child handler.
    switch (c.state) {
    case ST_TOP:
        start_top(c, name, atts);
        break;
    case ST_TYPE:
    case ST_CONTEXT:
    case ST_FILTER:
    case ST_CONTYPE:
        qoc_payload_child_start(c, name, atts);
        break;
    case ST_ENGINE:
        parsePacketFilter(c, name, atts);
        break;
    case ST_RULE:
        parsePacketRule(c, name, atts);
        break;
    case ST_LOGPOL:
        parseLoggingPolicy(c, name, atts);
        break;
    case ST_USERLIST:
        parseUserList(c, name, atts);
        break;
    default:
        errf(&c, "unrecognised element");
        break;
    }
}

void qoc_end(void* ud, const char* name) {
    qoc_ctx& c = ctx(ud);
    assemble_pending(c);
    const int st = c.state;
    // Payload elements close through the child handler before depth and state are adjusted, so it
    // still sees the state the element was opened in.
    if (st == ST_TYPE || st == ST_CONTEXT || st == ST_FILTER || st == ST_CONTYPE) {
        qoc_payload_child_end(c, name);
        const bool nested = is(name, "conType") || is(name, "sslConfig") || is(name, "sub") || is(name, "type") ||
                            is(name, "context");
        // Depth never goes below zero.
        if (nested && c.depth > 0) --c.depth;
        // Closing a top-level payload element returns to top, and closing sub or type returns to
        // the connection-type state. Any other end tag keeps the state.
        if (is(name, "filter") || icase(name, "payloadfilter") || is(name, "context") || is(name, "conType") ||
            is(name, "sslConfig")) {
            c.state = ST_TOP;
        } else if (is(name, "sub") || is(name, "type")) {
            c.state = ST_CONTYPE;
        }
        return;
    }
    // End tags outside the payload states change state only when they match the state they close,
    // so a stray PacketEngine or PacketFilter end is ignored.
    if (icase(name, "PacketEngine")) {
        if (st == ST_ENGINE) {
            qoc_add_preset_log_policies(c);
            c.state = ST_TOP;
        }
    } else if (is(name, "PacketFilter")) {
        if (st == ST_RULE) {
            qoc_close_packet_rule(c);
            c.state = ST_ENGINE;
        }
    } else if (is(name, "LoggingPolicy")) {
        // A LoggingPolicy end is checked against logpol_open, whatever the state.
        if (!c.logpol_open) {
            errf(&c, "closed element without matching start");
        } else {
            qoc_close_logging_policy(c);
        }
        if (st == ST_LOGPOL) c.state = ST_ENGINE;
    } else if (is(name, "UserList")) {
        if (st == ST_USERLIST) {
            c.user_list_open = false;
            c.user_list_id = -1;
            c.state = ST_ENGINE;
        }
    }
}

void qoc_text(void* ud, const char* s, int len) {
    qoc_ctx& c = ctx(ud);
    // expat passes text without a terminator and in pieces of any size; empty pieces are ignored.
    if (len <= 0) return;
    try {
        c.text.append(s, size_t(len));
    } catch (const std::bad_alloc&) {
        // Dropping text would compile a different filter than the one written.
        out_of_memory();
    }
    // Text is processed as soon as a piece ends a line. Otherwise it waits for more text or the
    // next element boundary.
    if (s[len - 1] == '\n') processTextData(&c);
}

namespace {

[[noreturn]] void read_error() {
    std::fputs("Error reading input data:\n", stderr);
    const char* data = nullptr;
    int flags = 0;
    unsigned long e;
    // Drains the whole OpenSSL error queue, one line per code, with the attached text when the
    // flags mark it as a string.
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        std::fprintf(stderr, "%s ", buf);
        if (data && (flags & ERR_TXT_STRING)) {
            std::fprintf(stderr, " [%s]\n", data);
        } else {
            std::fputc('\n', stderr);
        }
    }
    std::exit(1);
}

// Frees the expat parser when qoc_parse_document returns.
struct parser_guard {
    XML_Parser p;
    ~parser_guard() {
        if (p) XML_ParserFree(p);
    }
};

}  // namespace

void qoc_parse_document(qoc_ctx& c, BIO* in) {
    parser_guard g{XML_ParserCreate(nullptr)};
    if (!g.p) out_of_memory();
    XML_SetUserData(g.p, &c);
    XML_SetElementHandler(g.p, qoc_start, qoc_end);
    XML_SetCharacterDataHandler(g.p, qoc_text);
    c.parser = g.p;
    XML_Parser xp = g.p;
    // Lets error reports name the current input line. It is cleared at the end because it captures
    // the parser that the guard frees.
    c.current_line = [xp] { return int(XML_GetCurrentLineNumber(xp)); };

    auto syntax_error = [&] {
        // expat cannot go on after a fatal error: report it once.
        errf(&c, "XML syntax error: %s", XML_ErrorString(XML_GetErrorCode(xp)));
        c.xml_failed = true;
    };

    // Lines come through a buffering BIO: a plain file BIO's line read stops
    // at a NUL byte (dropping the rest of the line) and takes a read error
    // for the end of the input.
    BIO* own_buffer = nullptr;
    // An input that is already a buffering BIO is read as given.
    if (BIO_method_type(in) != BIO_TYPE_BUFFER) {
        own_buffer = BIO_new(BIO_f_buffer());
        if (!own_buffer) out_of_memory();
        in = BIO_push(own_buffer, in);
    }

    // BIO_gets reads at most 1023 bytes per call, so a longer line reaches expat in several
    // pieces, which it accepts as partial input.
    char buf[1024];
    for (;;) {
        const int n = BIO_gets(in, buf, sizeof buf);
        // A result of 0 or below ends the loop. Only a negative result that is neither end of
        // input nor retryable, with an OpenSSL error queued, is fatal.
        if (n <= 0) {
            if (n < 0 && !BIO_eof(in) && !BIO_should_retry(in)) {
                // A plain file BIO answers -1 at its end as well.
                if (ERR_peek_error() != 0) read_error();
            }
            break;
        }
        // After a syntax error, reading goes on so that read and cipher errors are still found,
        // but nothing more is parsed.
        if (!c.xml_failed && XML_Parse(xp, buf, n, 0) == XML_STATUS_ERROR) syntax_error();
        // Wipes each chunk of possibly deciphered policy text from the stack once expat has it.
        OPENSSL_cleanse(buf, sizeof buf);
    }
    // A bad last block reads as a plain end of input: ask the cipher.
    if (BIO* cb = BIO_find_type(in, BIO_TYPE_CIPHER); cb && !BIO_get_cipher_status(cb)) read_error();
    // The final call with the last-buffer flag lets expat report a document that ends early.
    if (!c.xml_failed && XML_Parse(xp, nullptr, 0, 1) == XML_STATUS_ERROR) syntax_error();
    if (own_buffer) {
        // Detaches and frees only the added buffer, handing back the caller's BIO chain as it
        // came.
        BIO_pop(own_buffer);
        BIO_free(own_buffer);
    }
    c.current_line = nullptr;
    c.parser = nullptr;
}
