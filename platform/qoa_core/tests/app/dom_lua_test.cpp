/*
 * Tests for the typed variable store CDom, its Lua binding, the interpreter's script running and
 * package paths, and the agent event's XML text and file writing. The Lua fixture creates a store,
 * pushes it into the interpreter's state and binds it to the global `dom`, so scripts run through
 * Run change the same store the test reads from C++. Run feeds the code to RunScript with no
 * arguments and one expected result, keeps that result as text when it is a string or number, and
 * pops it. Nothing is popped after a failed run.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <signal.h>
#include <sys/resource.h>

#include <lua.hpp>
#include <tinyxml2.h>

#include "QoaCore/AgentEvent.h"
#include "QoaCore/Dom.h"
#include "QoaCore/LuaInterpreter.h"
#include "tarn_test/files.h"
#include "tarn_test/temp_dir.h"

using namespace QoaCore;

namespace {

// The store is deleted in the destructor body, so it goes before the interpreter member is
// destroyed.
struct Lua {
    Lua() : dom(CDom::New()), lua(false, "test.lua", true)
    {
        // PushLua leaves one value on the Lua stack, and lua_setglobal pops it into the global
        // `dom`.
        dom->PushLua(lua.L());
        lua_setglobal(lua.L(), "dom");
    }
    ~Lua() { delete dom; }
    // Runs `code`; returns the status and the printed text.
    int Run(const std::string& code, std::string* printed = nullptr, std::string* result = nullptr)
    {
        std::istringstream in(code);
        std::ostringstream out;
        // The arguments are the script stream, zero arguments, one result, the chunk name and the
        // stream that print writes to.
        const int rc = lua.RunScript(in, 0, 1, "chunk", &out);
        if (rc == 0) {
            // lua_isstring is also true for numbers, so a numeric result comes back as its text.
            if (result && lua_isstring(lua.L(), -1))
                *result = lua_tostring(lua.L(), -1);
            // Only a successful run leaves its one result to pop; the error cases below expect an
            // empty stack without this.
            lua_pop(lua.L(), 1);
        }
        if (printed)
            *printed = out.str();
        return rc;
    }
    CDom* dom;
    CLuaInterpreter lua;
};

} // namespace

TEST(Dom, TypedValuesAndTheirText)
{
    std::unique_ptr<CDom> dom(CDom::New());
    dom->Set("s", "text");
    dom->Set("b", true);
    // 2^40 is 1099511627776; reading it back checks that the value is not cut to 32 bits.
    dom->Set("n", int64_t{1} << 40);
    // A non-ASCII value given as UTF-8 must come back unchanged as wide text.
    dom->SetWx("w", wxString::FromUTF8("caf\xc3\xa9"));
    EXPECT_EQ(dom->Get("s"), "text");
    EXPECT_EQ(dom->Get("b"), "true");
    EXPECT_EQ(dom->Get("n"), "1099511627776");
    EXPECT_EQ(dom->GetWxString("w"), wxString::FromUTF8("caf\xc3\xa9"));
    // A missing name reads as empty text and does not count as existing.
    EXPECT_EQ(dom->Get("missing"), "");
    EXPECT_FALSE(dom->Exists("missing"));
    EXPECT_TRUE(dom->GetBool("b"));
    EXPECT_EQ(dom->GetInt64("n"), int64_t{1} << 40);
    dom->Set("ns", "25");
    EXPECT_EQ(dom->GetInt64("ns"), 25);
    dom->Set("bad", "25x");
    // Trailing characters make the whole number unreadable, so the given default -1 is returned.
    EXPECT_EQ(dom->GetInt64("bad", -1), -1);
    EXPECT_TRUE(dom->Remove("s"));
    EXPECT_FALSE(dom->Exists("s"));

    // A child made with a parent reads the parent's value until it sets its own, and its own Set
    // leaves the parent unchanged.
    std::unique_ptr<CDom> child(CDom::New("child", dom.get()));
    EXPECT_EQ(child->Get("b"), "true");
    child->Set("b", false);
    EXPECT_EQ(child->Get("b"), "false");
    EXPECT_EQ(dom->Get("b"), "true");
}

TEST(Dom, LuaBindingKeepsTypes)
{
    Lua l;
    l.dom->Set("app.name", "qo_agent");
    l.dom->Set("flag", true);
    l.dom->Set("count", int64_t{7});
    std::string printed;
    // The first print shows that Get keeps Lua types: a string, a boolean, a number that adds to
    // 8, and nil for a missing name. Set with nil removes a variable. dom0 is an unset global, so
    // the comparison prints true, and tostring of the store gives "SLB.Dom".
    ASSERT_EQ(l.Run("print(type(dom:Get('app.name')), dom:Get('app.name'), dom:Get('flag'), dom:Get('count') + 1, "
                    "dom:Get('none'))\n"
                    "dom:Set('x', 'y'); dom:Set('t', true); dom:Set('i', 12); dom:Set('f', 1.5); dom:Set('flag', nil)\n"
                    "print(dom:Exists('x'), dom:Exists('flag'), tostring(dom0 == nil), tostring(dom))",
                    &printed),
              0)
        << l.lua.GetErrorInfo();
    EXPECT_EQ(printed, "string\tqo_agent\ttrue\t8\tnil\ntrue\tfalse\ttrue\tSLB.Dom\n");
    EXPECT_EQ(l.dom->Get("x"), "y");
    EXPECT_TRUE(l.dom->GetBool("t"));
    EXPECT_EQ(l.dom->GetInt64("i"), 12);
    // A Lua float is stored as its text "1.5".
    EXPECT_EQ(l.dom->Get("f"), "1.5");
    EXPECT_FALSE(l.dom->Exists("flag"));
    // Wrong calls are Lua errors, not crashes.
    EXPECT_NE(l.Run("dom:Set('t', {})"), 0);
    EXPECT_NE(l.Run("dom.Get(1, 'x')"), 0);
    EXPECT_NE(l.Run("dom:Get()"), 0);
}

// A name is the whole Lua string: one with a zero byte must not reach the
// variable named by its first part.
TEST(Dom, LuaNamesWithZeroBytesAreNamesOfTheirOwn)
{
    Lua l;
    l.dom->Set("app.trace", "Appl");
    std::string printed;
    // The Lua escape \0 puts a zero byte into the name, making the 11-byte names "app.trace\0x"
    // and "app.trace\0y".
    ASSERT_EQ(l.Run("dom:Set('app.trace\\0x', 'Cmd')\n"
                    "print(dom:Get('app.trace'), dom:Get('app.trace\\0x'), dom:Exists('app.trace\\0y'),"
                    " dom:Remove('app.trace\\0y'), dom:Get('app.trace\\0y'))",
                    &printed),
              0)
        << l.lua.GetErrorInfo();
    // "app.trace" keeps "Appl", the name with \0x holds "Cmd", and the name with \0y neither
    // exists nor can be removed, so Get returns nil.
    EXPECT_EQ(printed, "Appl\tCmd\tfalse\tfalse\tnil\n");
    EXPECT_EQ(l.dom->Get("app.trace"), "Appl");
    // The explicit length 11 keeps the zero byte; a plain C string would end at it and name
    // "app.trace".
    EXPECT_EQ(l.dom->Get(std::string("app.trace\0x", 11)), "Cmd");
}

TEST(LuaInterpreter, RunScriptArgumentsResultsAndErrors)
{
    CLuaInterpreter lua(false, "t.lua", true);
    lua_State* L = lua.L();
    // Arguments pushed before the call arrive as `...`.
    lua_pushstring(L, "a]]\"b");
    lua_pushinteger(L, 5);
    std::istringstream in("local s, n = ...; return s .. n");
    std::ostringstream out;
    // After the single result is popped the stack must be empty, so RunScript removes both
    // arguments it was given.
    ASSERT_EQ(lua.RunScript(in, 2, 1, "args", &out), 0);
    EXPECT_STREQ(lua_tostring(L, -1), "a]]\"b5");
    lua_pop(L, 1);
    EXPECT_EQ(lua_gettop(L), 0);

    struct Case {
        const char* code;
        const char* errorPart;
    } failures[] = {
        {"error('bad thing')", "bad thing"},
        {"local x = ", "unexpected symbol"},
        {"local t = nil; return t.x", "attempt to index"},
        {"error({})", "error object is not a string"},
        // Bytes that are not UTF-8 must not cost the rest of the message.
        {"error('bad \\255 byte')", "bad "},
        {"local s = '\xff", "unfinished string"},
    };
    // Each failing run gets one pushed argument, which it must also remove, leaving the stack
    // empty.
    for (const Case& c : failures) {
        lua_pushstring(L, "ignored");
        std::istringstream bad(c.code);
        EXPECT_NE(lua.RunScript(bad, 1, 1, "bad", &out), 0) << c.code;
        // GetErrorInfo is a wxString, so Find returns wxNOT_FOUND when the expected part is
        // absent.
        EXPECT_NE(lua.GetErrorInfo().Find(c.errorPart), wxNOT_FOUND) << c.code << ": " << lua.GetErrorInfo();
        EXPECT_EQ(lua_gettop(L), 0) << c.code;
    }
    // print goes to the given stream and is restored afterwards.
    std::istringstream p("print('to stream', 1); return 0");
    ASSERT_EQ(lua.RunScript(p, 0, 1, "p", &out), 0);
    lua_pop(L, 1);
    EXPECT_NE(out.str().find("to stream\t1\n"), std::string::npos);
}

TEST(LuaInterpreter, PackagePathsPutTheGivenValuesFirst)
{
    CLuaInterpreter lua(false, "t.lua", false);
    // The arguments are a base folder, an extra Lua search pattern and an extra C library pattern.
    lua.SetPackagePaths("/opt/bin", "/x/?.lua", "/y/?.so");
    std::istringstream in("return package.path .. '|' .. package.cpath");
    std::ostringstream out;
    ASSERT_EQ(lua.RunScript(in, 0, 1, "paths", &out), 0);
    const std::string paths = lua_tostring(lua.L(), -1);
    lua_pop(lua.L(), 1);
    // rfind with position 0 is a starts-with test: the given Lua pattern comes first, then the
    // three patterns under the base folder.
    EXPECT_EQ(paths.rfind("/x/?.lua;/opt/bin/?.lua;/opt/bin/?/init.lua;/opt/bin/lua/?.lua;", 0), 0u) << paths;
    // The C path, after the '|', starts with the given pattern, followed by the base folder's
    // patterns.
    EXPECT_NE(paths.find("|/y/?.so;/opt/bin/?.so;/opt/bin/lib/?.so;"), std::string::npos) << paths;
}

TEST(AgentEvent, WritesOnlyPresentFieldsEscaped)
{
    CAgentEvent e;
    e.m_eventNumber = 5101;
    // A field is written only after it is marked not null. m_severity below is assigned but never
    // marked, so it stays out of the XML.
    e.SetAttributeNull(&e.m_eventNumber, false);
    e.m_description = "a|<b>&\"c\"";
    e.SetAttributeNull(&e.m_description, false);
    e.m_severity = 9; // not marked present
    // The markup characters and quotes become entity references, while '|' is kept as it is.
    EXPECT_EQ(e.ToXML(), "<AgentEvent eventNumber=\"5101\" description=\"a|&lt;b&gt;&amp;&quot;c&quot;\"/>");
    // A package file name may hold control characters; the line must stay well-formed XML.
    e.m_description = wxString::FromUTF8("f|pkg\x01\x1f\t|/bin/x");
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(e.ToXML().c_str()), tinyxml2::XML_SUCCESS) << e.ToXML();
    // The parsed attribute holds two U+FFFD characters, each three bytes in UTF-8, where the
    // controls were, and the tab survives the round trip.
    EXPECT_STREQ(doc.RootElement()->Attribute("description"), "f|pkg\xEF\xBF\xBD\xEF\xBF\xBD\t|/bin/x");
    // Marking the description null again drops it from the XML.
    e.SetAttributeNull(&e.m_description, true);
    EXPECT_EQ(e.ToXML(), "<AgentEvent eventNumber=\"5101\"/>");

    const int levels[] = {0, 1, 2, 3, 5, 7};
    // Levels 3 and 5 both map to SeverityInfo, so ToSeverity is not one-to-one.
    const int expected[] = {CAgentEvent::SeverityCritical, CAgentEvent::SeverityError, CAgentEvent::SeverityWarning,
                            CAgentEvent::SeverityInfo, CAgentEvent::SeverityInfo, CAgentEvent::SeverityDebug};
    for (size_t i = 0; i < std::size(levels); ++i)
        EXPECT_EQ(CAgentEvent::ToSeverity(levels[i]), expected[i]) << levels[i];
}

// An event that the disk could take only in part leaves no cut line: the
// file keeps whole lines only, and the next event starts a line of its own.
TEST(AgentEvent, AShortWriteLeavesNoCutLine)
{
    tarn_test::TempDir dir("qoa_core_events");
    std::unique_ptr<CDom> dom(CDom::New());
    // app.path.work points the event file into the temporary folder.
    dom->Set("app.path.work", dir.str());
    CAgentEvent e;
    e.m_eventNumber = 5101;
    e.SetAttributeNull(&e.m_eventNumber, false);
    e.m_description = "relay|Feature-Relay-1.0|/opt/bin/Feature-Relay-1.0.qop";
    e.SetAttributeNull(&e.m_description, false);
    ASSERT_TRUE(dom->AgentEventWrite(e));
    const std::string path(dom->AgentEventFile().utf8_str());
    const std::string first = tarn_test::ReadFile(path);

    // A file-size limit a few bytes past the end makes the next write short.
    struct sigaction ignore {}, old {};
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of ending the
    // process.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tight = saved;
    // The limit allows only 10 bytes past the first line, so writing the same event again can only
    // be partial.
    tight.rlim_cur = first.size() + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The limit and the signal handler are restored right after this write and before any check,
    // so later writes are not limited.
    const bool written = dom->AgentEventWrite(e);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_FALSE(written);
    // The file must still equal its first line, so no bytes of the short write are left behind.
    EXPECT_EQ(tarn_test::ReadFile(path), first);

    ASSERT_TRUE(dom->AgentEventWrite(e));
    // The same event gives the same line, so a whole second write makes the file exactly the first
    // line twice.
    EXPECT_EQ(tarn_test::ReadFile(path), first + first);
}
