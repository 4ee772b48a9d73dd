-- Entity id strings, version display texts, friendly names and the ok rule.
local T = require "testlib"
local update = require "update"

-- The module table holds exactly its 15 functions.
local names = {}
for k, v in pairs(update) do
  T.eq(type(v), "function", "update." .. k)
  table.insert(names, k)
end
table.sort(names)
T.eq(table.concat(names, " "),
  "components everything extract get_mode list ok patterns patternsExceptZenta removeyx set_mode " ..
  "shutdown startup tocomponent toproduct version", "function names")

-- id string -> expected fields, or the error text.
local parse_cases = {
  { "c3t4", { klass = 3, type = 4, language = -1, platform = -1, region = -1, oem = -1,
              name = "c3t4l-1p-1r-1o-1", extract = "c3t4v0.0000.0l-1p-1r-1o-1" } },
  { "c3t4v9.12345l1", { language = 1, extract = "c3t4v9.1234.0l1p-1r-1o-1" } },
  { "c1t2o5l3r-7p0", { language = 3, platform = 0, region = -7, oem = 5 } },
  { "c1t2v7.5.30.4", { extract = "c1t2v7.5000.30l-1p-1r-1o-1" } },
  { "c1t2v7.05", { extract = "c1t2v7.0500.0l-1p-1r-1o-1" } },
  { "c2147483647t2147483647", { klass = 2147483647, type = 2147483647 } },
  { "c1t1l-2147483648", { language = -2147483648 } },
  { "c1t1v18446744073709551615", { extract = "c1t1v18446744073709551615.0000.0l-1p-1r-1o-1" } },
  { "c3t4x1", "invalid field" },
  { "c3t4v9x", "invalid field" },
  { "c3t4l", "invalid field" },
  { "c3t4l-", "invalid field" },
  { "c3t4l1 ", "invalid field" },
  { "c1t2\0", "invalid field" },
  { "c3t4l1p2r3o4l5", "too many fields" },
  { "", "invalid product class" },
  { "x3t4", "invalid product class" },
  { "ct4", "invalid product class" },
  { "c-1t4", "invalid product class" },
  { "c2147483648t1", "invalid product class" },
  { "c99999999999999999999999t1", "invalid product class" },
  { "c3", "invalid product type" },
  { "c3x4", "invalid product type" },
  { "c3t", "invalid product type" },
  { "c1t2147483648", "invalid product type" },
  { "c3t4v9.123456", "minor version too large" },
  { "c3t4v", "invalid version" },
  { "c3t4v9.", "invalid version" },
  { "c3t4v9.1.", "invalid version" },
  { "c1t1v18446744073709551616", "major version too large" },
  { "c1t1v1.0.18446744073709551616", "build number too large" },
  { "c1t1v1.0.0.18446744073709551616", "revision number too large" },
  { "c1t1l2147483648", "field value too large" },
  { "c1t1l-2147483649", "field value too large" },
}
for _, case in ipairs(parse_cases) do
  local id, want = case[1], case[2]
  local ok, got = pcall(update.tocomponent, id)
  if type(want) == "string" then
    T.check(not ok and string.find(tostring(got), want, 1, true) ~= nil,
      string.format("%q: expected error %q, got %s", id, want, tostring(got)))
  elseif T.check(ok and type(got) == "table", string.format("%q: %s", id, tostring(got))) then
    for k, v in pairs(want) do T.eq(got[k], v, string.format("%q.%s", id, k)) end
  end
end

-- Argument errors keep the parser's text and name the argument.
T.raises("bad argument #1", "tocomponent numeric", update.tocomponent, 5)
T.raises("expected product id string", "tocomponent nil", update.tocomponent)
T.raises("expected product id string", "toproduct table", update.toproduct, {})
T.raises("minor version too large", "toproduct", update.toproduct, "c1t1v1.999999")

-- A field of -10 gives no entity.
T.eq(update.tocomponent("c3t4l-10"), nil, "language -10")
T.eq(update.tocomponent("c3t4o-10"), nil, "oem -10")

-- {klass, type, major, minor text, build} -> version display text.
local engine = 0x48000132
local version_cases = {
  -- class 3 with only a major number: pattern versions packed by type
  { 3, 4, "1234567", "12.345.67" },
  { 3, 0x20000020, "1950000", "19.500.00" },
  { 3, 0x48040193, "500", "0.005.00" },
  { 3, 0x48040066, "0", "0.000.00" },
  { 3, 0x4000000, "12345", "12.345" },
  { 3, 0x4000001, "7", "0.007" },
  { 3, 0x40000010, "1234", "12.34" },
  { 3, 0x48000100, "1234567", "12.34567" },
  { 3, 0x48040232, "1234567", "12.3.4567" },
  { 3, 0x48040233, "100000", "1.0.0000" },
  { 3, 0x48040181, "123456789", "12.34567.89" },
  { 3, 0x800, "42", "42" },
  -- class 3 with a minor or build: ordinary rules
  { 3, 4, "9.5", "9.5" },
  { 3, 4, "9.05", "9.05" },
  { 3, 4, "9.0.7", "9.0.7" },
  -- ordinary entities: four left-padded digits, up to three zeros dropped
  { 1, 6, "2.5", "2.5" },
  { 1, 6, "2.05", "2.05" },
  { 1, 6, "2.005", "2.005" },
  { 1, 6, "2.1234", "2.1234" },
  { 1, 6, "2.0", "2.0" },
  { 1, 6, "2", "2.0" },
  { 1, 6, "2.5.1001", "2.5.1001" },
  { 2, 1, "9.0005", "9.0005" },
  -- scan engines: zero-filled on the right, one zero dropped
  { 2, engine, "9.0005", "9.500" },
  { 2, engine, "9.5", "9.500" },
  { 2, engine, "9.0012", "9.120" },
  { 2, engine, "9.1234", "9.1234" },
  { 2, engine, "9.0", "9.000" },
  { 2, 0x48000228, "9.5.1040", "9.500.1040" },
  -- class 22 type 2213: left-padded, one zero dropped
  { 22, 2213, "1.5", "1.500" },
  { 22, 2213, "1.05", "1.050" },
}
for _, case in ipairs(version_cases) do
  local id = string.format("c%dt%dv%s", case[1], case[2], case[3])
  local entity = update.tocomponent(id)
  T.eq(entity and entity.version, case[4], id .. " version")
end

-- Product names always carry the build; components carry their component form.
local product_cases = {
  { "c1t6v2.5l1p3r0o0", "c1t6v2.5.0l1p3r0o0" },
  { "c1t6v2.5.1001", "c1t6v2.5.1001l-1p-1r-1o-1" },
  { "c3t4v1234567", "c3t4v12.345.67l-1p-1r-1o-1" },
  { string.format("c2t%dv9.0005", engine), string.format("c2t%dv9.500.0l-1p-1r-1o-1", engine) },
}
for _, case in ipairs(product_cases) do
  T.eq(update.toproduct(case[1]), case[2], "toproduct " .. case[1])
end
T.eq(update.tocomponent(string.format("c2t%dv9.0005", engine)).extract,
  string.format("c2t%dv9.0005.0l-1p-1r-1o-1", engine), "extract form keeps every minor digit")

-- Friendly names.
local friendly_cases = {
  { "c3t4l1", "zenta_english" }, { "c3t4l2", "zenta_china" }, { "c3t4l4", "zenta_japan" },
  { "c3t4l3", "zenta_unknown" }, { "c3t4", "zenta_unknown" },
  { "c3t2048", "rubble_sweep" },
  { string.format("c3t%d", 0x20000001), "ujt" },
  { string.format("c3t%d", 0x20000020), "crestlock_white" },
  { string.format("c3t%d", 0x20000040), "crestlock_black" },
  { string.format("c3t%d", 0x20000400), "zenta_spyware" },
  { string.format("c3t%d", 0x40000010), "vorkapi_da6" },
  { string.format("c3t%d", 0x40800000), "brenk_white_list" },
  { string.format("c3t%dl1", 0x48008000), "pelk_english" },
  { string.format("c3t%dl2", 0x48008000), "pelk_china" },
  { string.format("c3t%dl4", 0x48008000), "pelk_japan" },
  { string.format("c3t%dl9", 0x48008000), "pelk_unknown" },
  { string.format("c3t%d", 0x48040066), "gravik" },
  { "c22t2213", "qoru" },
  { "c22t2214", nil }, { "c2t4", nil }, { "c3t5", nil },
}
for _, case in ipairs(friendly_cases) do
  T.eq(update.tocomponent(case[1]).friendly, case[2], "friendly " .. case[1])
end

-- ok: a number with an exact integer value above 0; a numeric string is not
-- a status code and does not count.
local ok_cases = {
  { 3, true }, { 1, true }, { 1e15, true }, { 0, false }, { -1, false }, { 2.5, false },
  { 1 / 0, false }, { 0 / 0, false }, { "3", false }, { "abc", false }, { true, false },
  { {}, false },
}
for _, case in ipairs(ok_cases) do
  T.eq(update.ok(case[1]), case[2], "ok(" .. tostring(case[1]) .. ")")
end
T.eq(update.ok(), false, "ok()")

T.finish()
