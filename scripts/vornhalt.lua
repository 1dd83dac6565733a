-- Dissectors for the Vornhalt platform's UDP protocols, for tshark and Wireshark:
--
--   tshark -X lua_script:scripts/vornhalt.lua -r capture.pcap
--
-- vh_finder   finder requests and responses (port 49981)
-- vh_rpc      request/response messages: DATA, RESPONSE, REQUEST, NAK, ACK, BACKOFF
--             (the services' request ports 49990..49992, and clients' ports by heuristic)
-- vh_srm      reliable multicast packets: DATA (with the large-message framing: total,
--             offset, fragment), PULSE, NAK, NAV (the transaction stream's port 49994, and
--             others by heuristic)
-- vh_config   configuration server requests and responses (port 49980)
-- vh_health   health events (port 12019)
-- vh_monitor  monitor datagrams (port 49979)
--
-- Every datagram is recognised by its content, so the same dissection applies on any
-- port: the default ports are registered, and a heuristic takes the others. A datagram
-- cut short or inconsistent is marked malformed (expert info), never left half read.

local finder = Proto("vh_finder", "Vornhalt finder")
local rpc = Proto("vh_rpc", "Vornhalt request/response message")
local srm = Proto("vh_srm", "Vornhalt reliable multicast")
local config = Proto("vh_config", "Vornhalt configuration server")
local health = Proto("vh_health", "Vornhalt health event")
local monitor = Proto("vh_monitor", "Vornhalt monitor line")
local any = Proto("vornhalt", "Vornhalt platform")

local function address_text(tvb, offset)
  local r = tvb:range(offset, 6)
  return string.format("%d.%d.%d.%d:%d", r:range(0, 1):uint(), r:range(1, 1):uint(),
    r:range(2, 1):uint(), r:range(3, 1):uint(), r:range(4, 2):uint())
end

-- The 27-character text of an Id: the five words as one 160-bit number in base 64.
local id_digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz._"
local function id_text(tvb, offset)
  local limbs = {}
  for i = 0, 9 do limbs[i + 1] = tvb:range(offset + 2 * i, 2):uint() end
  local out = {}
  for _ = 1, 27 do
    local rest = 0
    for i = 1, 10 do
      local v = rest * 65536 + limbs[i]
      limbs[i] = math.floor(v / 64)
      rest = v % 64
    end
    table.insert(out, 1, id_digits:sub(rest + 1, rest + 1))
  end
  return table.concat(out)
end

local malformed = ProtoExpert.new("vornhalt.malformed", "Malformed Vornhalt datagram",
  expert.group.MALFORMED, expert.severity.ERROR)
any.experts = { malformed }

local function bad(tree, tvb, text)
  tree:add_proto_expert_info(malformed, text)
end

---------------------------------------------------------------- finder
local finder_kinds = { [1] = "request", [2] = "response" }
finder.fields.protocol = ProtoField.uint32("vh_finder.protocol", "Protocol")
finder.fields.kind = ProtoField.uint32("vh_finder.kind", "Kind", base.DEC, finder_kinds)
finder.fields.name = ProtoField.string("vh_finder.name", "Service name")
finder.fields.address = ProtoField.string("vh_finder.address", "Address")

local function finder_like(tvb)
  local n = tvb:len()
  if n < 12 or tvb:range(0, 4):uint() ~= 3 then return false end
  local kind = tvb:range(4, 4):uint()
  if kind ~= 1 and kind ~= 2 then return false end
  local length = tvb:range(8, 4):uint()
  return n == 12 + length or n == 18 + length
end

local function dissect_finder(tvb, pinfo, root)
  local t = root:add(finder, tvb())
  local kind = tvb:range(4, 4):uint()
  local length = tvb:range(8, 4):uint()
  t:add(finder.fields.protocol, tvb:range(0, 4))
  t:add(finder.fields.kind, tvb:range(4, 4))
  local name = length > 0 and tvb:range(12, length):string() or ""
  t:add(finder.fields.name, length > 0 and tvb:range(12, length) or tvb:range(8, 4), name)
  if length > 1024 then bad(t, tvb, "name longer than 1024 bytes") end
  local info = (finder_kinds[kind] or "?") .. " " .. name
  if tvb:len() == 18 + length then
    local address = address_text(tvb, 12 + length)
    t:add(finder.fields.address, tvb:range(12 + length, 6), address)
    info = info .. " at " .. address
  elseif kind == 2 then
    bad(t, tvb, "response without an address")
  end
  pinfo.cols.protocol = "VH-FINDER"
  pinfo.cols.info = info
end

---------------------------------------------------------------- rpc
local rpc_kinds = { [0] = "DATA", [1] = "RESPONSE", [2] = "REQUEST", [3] = "NAK", [4] = "ACK",
  [5] = "BACKOFF" }
rpc.fields.version = ProtoField.uint8("vh_rpc.version", "Version")
rpc.fields.id = ProtoField.string("vh_rpc.id", "Invocation id")
rpc.fields.kind = ProtoField.uint8("vh_rpc.kind", "Kind", base.DEC, rpc_kinds)
rpc.fields.count = ProtoField.int32("vh_rpc.count", "Count")
rpc.fields.index = ProtoField.int32("vh_rpc.index", "Index")
rpc.fields.oneway = ProtoField.bool("vh_rpc.oneway", "One-way")
rpc.fields.parts = ProtoField.uint32("vh_rpc.parts", "Listed parts")
rpc.fields.part = ProtoField.int32("vh_rpc.part", "Part")
rpc.fields.data_length = ProtoField.uint32("vh_rpc.data_length", "Part bytes")
rpc.fields.data = ProtoField.bytes("vh_rpc.data", "Part")

local function rpc_like(tvb)
  if tvb:len() < 35 then return false end
  local b = function(i) return tvb:range(i, 1):uint() end
  return b(0) == 0x5B and b(1) == 2 and b(2) == 0x5B and b(23) == 0x5D and b(24) <= 5 and
      b(33) <= 1 and b(34) == 0x5D
end

local function dissect_rpc(tvb, pinfo, root)
  local t = root:add(rpc, tvb())
  local kind = tvb:range(24, 1):uint()
  local count = tvb:range(25, 4):int()
  local index = tvb:range(29, 4):int()
  t:add(rpc.fields.version, tvb:range(1, 1))
  local id = id_text(tvb, 3)
  t:add(rpc.fields.id, tvb:range(2, 22), id)
  t:add(rpc.fields.kind, tvb:range(24, 1))
  t:add(rpc.fields.count, tvb:range(25, 4))
  t:add(rpc.fields.index, tvb:range(29, 4))
  t:add(rpc.fields.oneway, tvb:range(33, 1))
  local info = string.format("%s %s %d/%d", rpc_kinds[kind], id, index, count)
  local rest = tvb:len() - 35
  if kind == 0 then
    t:add(rpc.fields.data_length, tvb:range(33, 1), rest):set_generated()
    if rest > 0 then t:add(rpc.fields.data, tvb:range(35, rest)) end
    info = info .. string.format(" (%d bytes)", rest)
  elseif kind == 1 or kind == 3 then
    -- The part list: "[", the count, the indices, "]".
    if rest < 9 or tvb:range(35, 1):uint() ~= 0x5B then
      bad(t, tvb, "part list missing")
    else
      local n = tvb:range(36, 4):uint()
      if rest ~= 6 + 4 * n or tvb:range(35 + 5 + 4 * n, 1):uint() ~= 0x5D then
        bad(t, tvb, "part list of " .. n .. " entries does not fit the datagram")
      else
        t:add(rpc.fields.parts, tvb:range(36, 4))
        local listed = {}
        for i = 0, n - 1 do
          t:add(rpc.fields.part, tvb:range(40 + 4 * i, 4))
          listed[#listed + 1] = tostring(tvb:range(40 + 4 * i, 4):int())
        end
        info = info .. " {" .. table.concat(listed, ",") .. "}"
      end
    end
  elseif rest ~= 0 then
    bad(t, tvb, "bytes after a " .. rpc_kinds[kind] .. " header")
  end
  pinfo.cols.protocol = "VH-RPC"
  pinfo.cols.info = info
end

---------------------------------------------------------------- srm
local srm_types = { [0] = "DATA", [1] = "PULSE", [2] = "NAK", [3] = "NAV" }
srm.fields.version = ProtoField.int8("vh_srm.version", "Version")
srm.fields.group = ProtoField.string("vh_srm.group", "Group")
srm.fields.session = ProtoField.string("vh_srm.session", "Session")
srm.fields.source = ProtoField.string("vh_srm.source", "Source")
srm.fields.sequence = ProtoField.uint32("vh_srm.sequence", "Sequence")
srm.fields.type = ProtoField.int8("vh_srm.type", "Type", base.DEC, srm_types)
srm.fields.tag = ProtoField.string("vh_srm.tag", "Platform tag")
srm.fields.window = ProtoField.int32("vh_srm.window", "Repair window")
srm.fields.nak_to = ProtoField.uint32("vh_srm.nak_to", "Range end (exclusive)")
srm.fields.total = ProtoField.uint32("vh_srm.total", "Message length")
srm.fields.offset = ProtoField.uint32("vh_srm.offset", "Fragment offset")
srm.fields.fragment_length = ProtoField.uint32("vh_srm.fragment_length", "Fragment bytes")
srm.fields.fragment = ProtoField.bytes("vh_srm.fragment", "Fragment")

local function srm_like(tvb)
  if tvb:len() < 56 then return false end
  local b = function(i) return tvb:range(i, 1):uint() end
  return b(0) == 2 and b(7) == 0x5B and b(28) == 0x5D and b(39) <= 3
end

local function dissect_srm(tvb, pinfo, root)
  local t = root:add(srm, tvb())
  local kind = tvb:range(39, 1):uint()
  local sequence = tvb:range(35, 4):uint()
  t:add(srm.fields.version, tvb:range(0, 1))
  t:add(srm.fields.group, tvb:range(1, 6), address_text(tvb, 1))
  local session = id_text(tvb, 8)
  t:add(srm.fields.session, tvb:range(7, 22), session)
  t:add(srm.fields.source, tvb:range(29, 6), address_text(tvb, 29))
  t:add(srm.fields.sequence, tvb:range(35, 4))
  t:add(srm.fields.type, tvb:range(39, 1))
  t:add(srm.fields.tag, tvb:range(40, 16), tvb:range(40, 16):stringz())
  local rest = tvb:len() - 56
  local info = string.format("%s %s #%u", srm_types[kind], session, sequence)
  if kind == 0 then
    -- The large-message framing: total, offset, then the fragment's bytes.
    if rest < 8 then
      bad(t, tvb, "DATA payload shorter than its framing")
    else
      local total = tvb:range(56, 4):uint()
      local offset = tvb:range(60, 4):uint()
      t:add(srm.fields.total, tvb:range(56, 4))
      t:add(srm.fields.offset, tvb:range(60, 4))
      t:add(srm.fields.fragment_length, tvb:range(60, 4), rest - 8):set_generated()
      if rest > 8 then t:add(srm.fields.fragment, tvb:range(64, rest - 8)) end
      if offset >= total or rest - 8 > total - offset then
        bad(t, tvb, "fragment outside its message")
      end
      info = info .. string.format(" fragment %u+%u of %u", offset, rest - 8, total)
    end
  elseif kind == 1 or kind == 2 then
    if rest ~= 4 then
      bad(t, tvb, srm_types[kind] .. " payload is not one 32-bit integer")
    elseif kind == 1 then
      t:add(srm.fields.window, tvb:range(56, 4))
      info = info .. " window " .. tvb:range(56, 4):int()
    else
      t:add(srm.fields.nak_to, tvb:range(56, 4))
      info = info .. string.format("..%u", tvb:range(56, 4):uint())
    end
  elseif rest ~= 0 then
    bad(t, tvb, "bytes after a NAV header")
  end
  pinfo.cols.protocol = "VH-SRM"
  pinfo.cols.info = info
end

---------------------------------------------------------------- config
config.fields.magic = ProtoField.uint32("vh_config.magic", "Magic", base.HEX)
config.fields.prefix = ProtoField.string("vh_config.prefix", "Platform prefix")
config.fields.count = ProtoField.uint32("vh_config.count", "Parameters")
config.fields.name = ProtoField.string("vh_config.name", "Name")
config.fields.value = ProtoField.string("vh_config.value", "Value")

local function config_like(tvb)
  return tvb:len() >= 20 and tvb:range(0, 4):uint() == 0x22513192
end

-- A string of the wire form at offset: its length, its text and the offset after it,
-- or nil when it does not fit.
local function wire_string(tvb, offset)
  if offset + 4 > tvb:len() then return nil end
  local n = tvb:range(offset, 4):uint()
  if offset + 4 + n > tvb:len() then return nil end
  return n, n > 0 and tvb:range(offset + 4, n):string() or "", offset + 4 + n
end

local function dissect_config(tvb, pinfo, root)
  local t = root:add(config, tvb())
  t:add(config.fields.magic, tvb:range(0, 4))
  local prefix = tvb:range(4, 16):stringz()
  t:add(config.fields.prefix, tvb:range(4, 16), prefix)
  pinfo.cols.protocol = "VH-CONFIG"
  if tvb:len() == 20 or tvb:range(20, 1):uint() ~= 0x5B then
    pinfo.cols.info = "request, prefix \"" .. prefix .. "\""
    return
  end
  if tvb:len() < 25 then
    bad(t, tvb, "map cut short")
    return
  end
  local count = tvb:range(21, 4):uint()
  t:add(config.fields.count, tvb:range(21, 4))
  local offset = 25
  for _ = 1, count do
    local nl, name, after_name = wire_string(tvb, offset)
    local vl, value, after_value
    if nl then vl, value, after_value = wire_string(tvb, after_name) end
    if not vl then
      bad(t, tvb, "map cut short")
      return
    end
    local e = t:add(config.fields.name, tvb:range(offset, after_value - offset), name)
    e:add(config.fields.value, tvb:range(after_name, after_value - after_name), value)
    e:append_text(" = " .. value)
    offset = after_value
  end
  if offset + 1 ~= tvb:len() or tvb:range(offset, 1):uint() ~= 0x5D then
    bad(t, tvb, "map does not end where the datagram does")
  end
  pinfo.cols.info = string.format("response, prefix \"%s\", %u parameters", prefix, count)
end

---------------------------------------------------------------- health
local health_kinds = { [0] = "time", [1] = "text", [2] = "double", [4] = "count" }
health.fields.magic = ProtoField.uint16("vh_health.magic", "Magic", base.HEX)
health.fields.version = ProtoField.uint16("vh_health.version", "Version")
health.fields.kind = ProtoField.uint8("vh_health.kind", "Field kind", base.DEC, health_kinds)
health.fields.time = ProtoField.absolute_time("vh_health.time", "Event time", base.UTC)
health.fields.key = ProtoField.string("vh_health.key", "Key")
health.fields.text = ProtoField.string("vh_health.text", "Text")
health.fields.double = ProtoField.double("vh_health.double", "Double")
health.fields.count = ProtoField.int32("vh_health.count", "Count")

local function health_like(tvb)
  return tvb:len() >= 4 and tvb:range(0, 2):uint() == 0x615A and tvb:range(2, 2):uint() == 2
end

local function dissect_health(tvb, pinfo, root)
  local t = root:add(health, tvb())
  t:add(health.fields.magic, tvb:range(0, 2))
  t:add(health.fields.version, tvb:range(2, 2))
  pinfo.cols.protocol = "VH-HEALTH"
  local offset = 4
  local shown = {}
  while offset < tvb:len() do
    local kind = tvb:range(offset, 1):uint()
    local start = offset
    offset = offset + 1
    if kind == 0 then
      if offset + 8 > tvb:len() then
        bad(t, tvb, "time cut short")
        return
      end
      local ns = tvb:range(offset, 8):uint64()
      local e = t:add(health.fields.time, tvb:range(offset, 8),
        NSTime((ns / 1000000000):tonumber(), (ns % 1000000000):tonumber()))
      e:add(health.fields.kind, tvb:range(start, 1))
      offset = offset + 8
    elseif health_kinds[kind] then
      local kl, key, after_key = wire_string(tvb, offset)
      if not kl then
        bad(t, tvb, "key cut short")
        return
      end
      local e
      if kind == 1 then
        local vl, value, after_value = wire_string(tvb, after_key)
        if not vl then
          bad(t, tvb, "text cut short")
          return
        end
        e = t:add(health.fields.text, tvb:range(after_key, after_value - after_key), value)
        shown[#shown + 1] = key .. "=\"" .. value .. "\""
        offset = after_value
      else
        local width = kind == 2 and 8 or 4
        if after_key + width > tvb:len() then
          bad(t, tvb, "value cut short")
          return
        end
        local r = tvb:range(after_key, width)
        e = kind == 2 and t:add_le(health.fields.double, r) or t:add(health.fields.count, r)
        shown[#shown + 1] = key .. "=" .. tostring(kind == 2 and r:le_float() or r:int())
        offset = after_key + width
      end
      e:prepend_text(key .. ": ")
      e:add(health.fields.kind, tvb:range(start, 1))
      e:add(health.fields.key, tvb:range(start + 1, after_key - start - 1), key)
    else
      bad(t, tvb, "unknown field kind " .. kind)
      return
    end
  end
  pinfo.cols.info = "health event " .. table.concat(shown, " ")
end

---------------------------------------------------------------- monitor
monitor.fields.length = ProtoField.uint32("vh_monitor.length", "Length")
monitor.fields.channel = ProtoField.string("vh_monitor.channel", "Channel")
monitor.fields.line = ProtoField.string("vh_monitor.line", "Line")

local function monitor_like(tvb)
  local n = tvb:len()
  return n >= 5 and tvb:range(0, 4):uint() == n - 4 and tvb:range(n - 1, 1):uint() == 10
end

local function dissect_monitor(tvb, pinfo, root)
  local t = root:add(monitor, tvb())
  t:add(monitor.fields.length, tvb:range(0, 4))
  local text = tvb:range(4, tvb:len() - 5):string()
  local colon = text:find(": ", 1, true)
  if colon then
    t:add(monitor.fields.channel, tvb:range(4, colon - 1), text:sub(1, colon - 1))
    t:add(monitor.fields.line, tvb:range(4 + colon + 1, tvb:len() - 5 - colon - 1), text:sub(colon + 2))
  else
    t:add(monitor.fields.line, tvb:range(4, tvb:len() - 4), text)
  end
  pinfo.cols.protocol = "VH-MONITOR"
  pinfo.cols.info = text
end

---------------------------------------------------------------- dispatch
-- In this order: the ones with a magic number first, the monitor's loose test last.
local kinds = {
  { config_like, dissect_config }, { health_like, dissect_health }, { rpc_like, dissect_rpc },
  { srm_like, dissect_srm }, { finder_like, dissect_finder }, { monitor_like, dissect_monitor },
}

local function dissect(tvb, pinfo, tree)
  for _, k in ipairs(kinds) do
    if k[1](tvb) then
      k[2](tvb, pinfo, tree)
      return tvb:len()
    end
  end
  return 0
end

function any.dissector(tvb, pinfo, tree)
  return dissect(tvb, pinfo, tree)
end

local udp_port = DissectorTable.get("udp.port")
for _, port in ipairs({ 12019, 49979, 49980, 49981, 49990, 49991, 49992, 49994 }) do
  udp_port:add(port, any)
end
any:register_heuristic("udp", function(tvb, pinfo, tree) return dissect(tvb, pinfo, tree) > 0 end)
