-- Wireshark dissector for the conn wire format.
--
-- Load it for one run:
--   tshark -X lua_script:/usr/local/share/conn/wireshark/conn.lua -o conn.tcp.port:7001 -r trace.pcap -V
-- or for good by copying conn.lua into ~/.local/lib/wireshark/plugins/.
-- The port is the preference "conn.tcp.port" (Edit > Preferences >
-- Protocols > CONN); "Decode As... > CONN" works on any TCP port too.
--
-- What travels on one direction of a connection:
--   prologue: 8 bytes protocol id ("CONNECT_", "CONNSSL_", padded with
--             zero bytes), 1 byte byte order ('L' little-endian, anything
--             else big-endian), 4 bytes element-header length (12) in that
--             order. "ABORT___" carries only the id and the byte order.
--   forms:    elements, each a header and a payload, in the announced order:
--               u32 length (0xFFFFFFFF: a u64 length follows the header)
--               u32 element number, u16 type, u16 flags (bit 0: compressed)
--             A longer announced header has extra bytes after the first 12.
--             A compressed payload is a u32 uncompressed length and zlib data.
--             A form starts with element 5540001 and ends with 5540002;
--             5540003/5540004 bracket sections, which nest.
-- The connect message is the form with command "CMD_CONN" (or
-- "CMD_CONN_MS" for one socket of a multi-socket connection); the session
-- header is the form "CONN_SESSION_HDR". The security token (1970002) and
-- the encrypted key (5740021) are shown as present, never decoded.
--
-- After a direct secured start ("CONNSSL_", then the plain connect message)
-- the rest of the connection, both ways, is handed to the TLS dissector.
-- Without the port preference, a connection is found by its prologue.
--
-- Each element is one unit of TCP reassembly, so an element split over
-- several segments is shown once, whole, in the segment that completes it.

-- The element dictionary, written in at build time from the library's table.
local DICTIONARY = {
--@ELEMENT_DICTIONARY@
}

local conn = Proto("conn", "Conn message protocol")

conn.prefs["tcp.port"] = Pref.uint("TCP port", 0, "TCP port of conn connections (0: none)")
conn.prefs.max_reassembly = Pref.uint("Largest element reassembled (bytes)", 64 * 1024 * 1024,
  "Elements with a longer payload are shown piecewise instead of reassembled")

local TYPE_NAMES = {
  [1] = "start message", [2] = "end message", [3] = "start section", [4] = "end section",
  [11] = "null", [12] = "char", [13] = "long", [14] = "int64", [15] = "string",
  [16] = "wide string", [18] = "binary", [20] = "array of long", [21] = "array of string",
}

local SECURITY_TOKEN = 1970002
local ENCRYPTED_KEY = 5740021
local COMMAND_STRING = 5540006
local SERVICE_ID = 5540018

local F = {
  prologue = ProtoField.none("conn.prologue", "Protocol prologue"),
  protocol_id = ProtoField.string("conn.prologue.id", "Protocol id"),
  byte_order = ProtoField.string("conn.prologue.byte_order", "Byte order"),
  header_length = ProtoField.uint32("conn.prologue.header_length", "Element header length"),
  form = ProtoField.none("conn.form", "Form"),
  command = ProtoField.string("conn.command", "Command"),
  service = ProtoField.string("conn.service", "Service"),
  section = ProtoField.uint32("conn.section", "Section"),
  element = ProtoField.none("conn.element", "Element"),
  number = ProtoField.uint32("conn.element.number", "Number"),
  description = ProtoField.string("conn.element.description", "Description"),
  etype = ProtoField.uint16("conn.element.type", "Type", base.DEC, TYPE_NAMES),
  flags = ProtoField.uint16("conn.element.flags", "Flags", base.HEX),
  compressed = ProtoField.bool("conn.element.compressed", "Compressed", 16, nil, 0x0001),
  length = ProtoField.uint32("conn.element.length", "Length"),
  length64 = ProtoField.uint64("conn.element.length64", "Long length"),
  header_extra = ProtoField.bytes("conn.element.header_extra", "Extra header bytes"),
  uncompressed_length = ProtoField.uint32("conn.element.uncompressed_length", "Uncompressed length"),
  compressed_data = ProtoField.bytes("conn.element.compressed_data", "Compressed data"),
  v_char = ProtoField.uint8("conn.value.char", "Value"),
  v_long = ProtoField.uint32("conn.value.long", "Value"),
  v_int64 = ProtoField.uint64("conn.value.int64", "Value"),
  v_string = ProtoField.string("conn.value.string", "Value"),
  v_wstring = ProtoField.string("conn.value.wstring", "Value"),
  v_bytes = ProtoField.bytes("conn.value.bytes", "Value"),
  v_section = ProtoField.uint32("conn.value.section", "Section number"),
  secret = ProtoField.string("conn.secret", "Secret"),
  continued = ProtoField.bytes("conn.element.continued", "Payload continued"),
}
local field_list = {}
for _, v in pairs(F) do field_list[#field_list + 1] = v end
conn.fields = field_list

local E = {
  bad_length = ProtoExpert.new("conn.bad_length", "Element length does not fit its type",
    expert.group.PROTOCOL, expert.severity.WARN),
  type_mismatch = ProtoExpert.new("conn.type_mismatch", "Element type differs from the dictionary's",
    expert.group.PROTOCOL, expert.severity.WARN),
  not_reassembled = ProtoExpert.new("conn.not_reassembled", "Element larger than the reassembly limit",
    expert.group.REASSEMBLE, expert.severity.NOTE),
  bad_header_length = ProtoExpert.new("conn.bad_header_length", "Unusual element header length",
    expert.group.PROTOCOL, expert.severity.WARN),
  malformed = ProtoExpert.new("conn.malformed", "Malformed element",
    expert.group.MALFORMED, expert.severity.ERROR),
  bad_compressed = ProtoExpert.new("conn.bad_compressed", "Compressed payload does not inflate to its stated length",
    expert.group.MALFORMED, expert.severity.WARN),
}
conn.experts = { E.bad_length, E.type_mismatch, E.not_reassembled, E.bad_header_length, E.malformed,
  E.bad_compressed }

-- Lengths at or above this are no element's (and beyond what a Lua number
-- holds exactly): the element is marked malformed and the rest of the
-- direction is shown as raw bytes.
local MAX_EXACT_LENGTH = 2 ^ 53

local f_stream = Field.new("tcp.stream")

-- ==== Per-direction state ====
-- The byte order, header length, open form and sections of each direction
-- of each TCP stream, as they stand after the last unit dissected. A copy is
-- kept for every call, so that a packet dissected again (the GUI does this
-- in any order) starts from the state it first started from.

local states = {}
local snapshots = {}
-- TCP streams that began with a direct secured start ("CONNSSL_"): after
-- the plain connect message, both directions carry TLS.
local connssl_streams = {}

local function new_state()
  return { little = true, hdrlen = 12, in_form = false, command = nil, sections = {}, skip = 0,
           skip_number = 0, connssl = false, tls = false, started = false }
end

local function copy_state(s)
  local c = {}
  for k, v in pairs(s) do c[k] = v end
  c.sections = {}
  for i, v in ipairs(s.sections) do c.sections[i] = v end
  return c
end

local function stream_key()
  local s = f_stream()
  return tostring(s and s.value or 0)
end

local function direction_key(pinfo)
  return stream_key() .. "/" .. tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
end

-- True while the dissector runs on data that TLS decrypted (a key log):
-- that layer has a state of its own and is never handed to TLS again.
local in_tls = false
-- TCP streams whose decrypted TLS data was found to be conn.
local tls_streams = {}

local tls_dissector = nil
local function tls()
  if tls_dissector == nil then tls_dissector = Dissector.get("tls") or false end
  return tls_dissector or nil
end

-- ==== Helpers ====

local function description_of(number)
  local d = DICTIONARY[number]
  if d then return d[2] end
  return "Unknown name"
end

local function add_num(tree, field, range, little)
  if little then return tree:add_le(field, range) end
  return tree:add(field, range)
end

local function u32(range, little)
  if little then return range:le_uint() end
  return range:uint()
end

local function u16(range, little)
  if little then return range:le_uint() end
  return range:uint()
end

-- A text of the trace as a label shows it: control bytes (and the C1
-- controls of UTF-8) as \xNN, so that a peer's text can neither start a
-- line of its own nor drive the terminal that shows tshark's output.
local function printable(text)
  text = text:gsub("[%c\127]", function(c) return string.format("\\x%02x", c:byte()) end)
  return (text:gsub("\194([\128-\159])", function(c) return string.format("\\u%04x", c:byte()) end))
end

local function preview(text)
  if #text > 40 then return printable(text:sub(1, 40)) .. "..." end
  return printable(text)
end

-- The protocol id of a prologue starting at `offset`, or nil: 1 to 8
-- characters [A-Z0-9_] (the first a letter), zero bytes up to 8, then a
-- letter as the byte order. No element header looks like this: its length
-- would be over 1 GB and its element number 0.
local function prologue_id(tvb, offset)
  local id = ""
  local ended = false
  for i = 0, 7 do
    local b = tvb(offset + i, 1):uint()
    if b == 0 then
      if i == 0 then return nil end
      ended = true
    elseif ended then
      return nil
    elseif (b >= 0x41 and b <= 0x5A) or b == 0x5F or (i > 0 and b >= 0x30 and b <= 0x39) then
      id = id .. string.char(b)
    else
      return nil
    end
  end
  local order = tvb(offset + 8, 1):uint()
  if not ((order >= 0x41 and order <= 0x5A) or (order >= 0x61 and order <= 0x7A)) then return nil end
  return id
end

-- ==== Values ====

-- Adds the payload `r` (uncompressed, `len` bytes) of an element of `etype`
-- to `item`; returns a short text for the labels, or nil.
local function add_value(item, r, len, etype, little, number)
  if number == SECURITY_TOKEN or number == ENCRYPTED_KEY then
    item:add(F.secret, r, "present"):set_text(string.format("%s: present, %d bytes (not decoded)",
      description_of(number), len))
    return "present (not decoded)"
  end
  if etype == 1 or etype == 2 or etype == 11 then
    if len ~= 0 then item:add_proto_expert_info(E.bad_length) end
    return nil
  end
  if len == 0 then
    if etype == 15 or etype == 16 then return "\"\"" end
    return nil
  end
  if etype == 3 or etype == 4 or etype == 13 then
    if len ~= 4 then item:add_proto_expert_info(E.bad_length) return nil end
    local v = u32(r, little)
    if etype == 13 then
      add_num(item, F.v_long, r, little)
      return tostring(v)
    end
    add_num(item, F.v_section, r, little):append_text(" (" .. description_of(v) .. ")")
    return string.format("section %d %s", v, description_of(v))
  elseif etype == 12 then
    if len ~= 1 then item:add_proto_expert_info(E.bad_length) return nil end
    item:add(F.v_char, r)
    return tostring(r:uint())
  elseif etype == 14 then
    if len ~= 8 then item:add_proto_expert_info(E.bad_length) return nil end
    local v = little and r:le_uint64() or r:uint64()
    add_num(item, F.v_int64, r, little)
    return tostring(v)
  elseif etype == 15 then
    local s = r:string()
    item:add(F.v_string, r)
    return "\"" .. preview(s) .. "\""
  elseif etype == 16 then
    local s = little and r:le_ustring() or r:ustring()
    item:add(F.v_wstring, r, s)
    return "\"" .. preview(s) .. "\""
  end
  item:add(F.v_bytes, r)
  return string.format("%d bytes", len)
end

-- ==== Dissection ====

local function form_label(command)
  if command == "CMD_CONN" then return "Connect message (CMD_CONN)" end
  if command == "CMD_CONN_MS" then return "Connect message, multi-socket (CMD_CONN_MS)" end
  if command == "CONN_SESSION_HDR" then return "Session header (CONN_SESSION_HDR)" end
  if command then return "Form " .. printable(command) end
  return "Form"
end

function conn.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  pinfo.cols.protocol = "CONN"

  local inner = in_tls
  local dkey = direction_key(pinfo) .. (inner and "/tls" or "")
  local ckey = table.concat({ pinfo.number, dkey, len, tvb(0, math.min(4, len)):bytes():tohex() }, "|")
  local st
  if snapshots[ckey] then
    st = copy_state(snapshots[ckey])
  else
    st = copy_state(states[dkey] or new_state())
    snapshots[ckey] = copy_state(st)
  end

  -- The TLS part of a direct secured connection: the connecting side after
  -- its connect message, the other side from its first byte.
  local t = (not inner) and tls() or nil
  if t and (st.tls or (not st.started and connssl_streams[stream_key()] and
                       (len < 9 or prologue_id(tvb, 0) == nil))) then
    st.tls = true
    if not pinfo.visited then states[dkey] = copy_state(st) end
    return t:call(tvb, pinfo, tree)
  end

  local root = tree:add(conn, tvb())
  local info = {}
  local nodes = {}          -- tree items: [1] the form, then one per open section
  local form_start = 0
  local offset = 0

  local function note(text)
    if #info < 8 then info[#info + 1] = text elseif #info == 8 then info[#info + 1] = "..." end
  end

  local function container()
    if #nodes > 0 then return nodes[#nodes] end
    if not st.in_form then return root end
    -- A form (and its sections) opened in an earlier packet.
    local f = root:add(F.form, tvb(0, 0))
    f:set_text(form_label(st.command) .. " (continued)")
    nodes[1] = f
    for _, s in ipairs(st.sections) do
      local n = nodes[#nodes]:add(F.section, tvb(0, 0), s)
      n:set_text(string.format("Section %d %s (continued)", s, description_of(s)))
      nodes[#nodes + 1] = n
    end
    return nodes[#nodes]
  end

  local function finish()
    if not pinfo.visited then states[dkey] = copy_state(st) end
    if #info > 0 then pinfo.cols.info:set(table.concat(info, ", ")) end
    root:set_len(offset)
  end

  local function need_more(count)
    pinfo.desegment_offset = offset
    pinfo.desegment_len = count or DESEGMENT_ONE_MORE_SEGMENT
    finish()
    return len
  end

  -- The rest of an element too large to reassemble.
  if st.skip > 0 then
    local n = math.min(st.skip, len)
    local item = root:add(F.continued, tvb(0, n))
    item:set_text(string.format("Payload of element %d %s continued: %s bytes", st.skip_number,
      description_of(st.skip_number), tostring(n)))
    st.skip = st.skip - n
    offset = n
    note("payload continued")
  end

  -- The units of this packet. A fault of the trace that slips past the
  -- checks marks the packet malformed instead of raising a Lua error, and
  -- the direction's state is saved all the same.
  local function units()
  while offset < len do
    local avail = len - offset
    if avail < 9 then return need_more() end
    local id = prologue_id(tvb, offset)
    if id then
      local size = (id == "ABORT___") and 9 or 13
      if avail < size then return need_more(size - avail) end
      local order = tvb(offset + 8, 1):string()
      local little = order == "L"
      local item = root:add(F.prologue, tvb(offset, size))
      item:add(F.protocol_id, tvb(offset, 8), id)
      item:add(F.byte_order, tvb(offset + 8, 1), order .. (little and " (little-endian)" or " (big-endian)"))
      local text = string.format("Protocol prologue: %s, byte order %s (%s-endian)", id, order,
        little and "little" or "big")
      st.little = little
      st.started = true
      if id == "CONNSSL_" then
        st.connssl = true
        connssl_streams[stream_key()] = true
      end
      if size == 13 then
        local hl = u32(tvb(offset + 9, 4), little)
        add_num(item, F.header_length, tvb(offset + 9, 4), little)
        text = text .. string.format(", element header length %d", hl)
        st.hdrlen = hl
        if hl ~= 12 then item:add_proto_expert_info(E.bad_header_length) end
      end
      item:set_text(text)
      -- A prologue starts afresh: nothing is open any more.
      st.in_form, st.command, st.sections = false, nil, {}
      nodes = {}
      note("Prologue " .. id)
      offset = offset + size
    else
      if avail < 12 then return need_more(12 - avail) end
      local little = st.little
      local extra = 0
      if st.hdrlen > 12 and st.hdrlen <= 1024 then extra = st.hdrlen - 12 end
      local len32 = u32(tvb(offset, 4), little)
      local hsize = 12 + extra + (len32 == 0xFFFFFFFF and 8 or 0)
      if avail < hsize then return need_more(hsize - avail) end
      local number = u32(tvb(offset + 4, 4), little)
      local etype = u16(tvb(offset + 8, 2), little)
      local flags = u16(tvb(offset + 10, 2), little)
      local plen = len32
      local plen_text = tostring(len32)
      if len32 == 0xFFFFFFFF then
        local l64 = little and tvb(offset + 12 + extra, 8):le_uint64() or tvb(offset + 12 + extra, 8):uint64()
        plen_text = tostring(l64)
        if l64 >= UInt64.new(0, 0x200000) then
          -- No real element: marked, and the direction is not followed further.
          local item = root:add(F.element, tvb(offset, hsize))
          item:set_text(string.format("Malformed element: length %s", plen_text))
          add_num(item, F.length64, tvb(offset + 12 + extra, 8), little)
          item:add_proto_expert_info(E.malformed, "Element length " .. plen_text .. " is beyond any element's")
          st.skip = MAX_EXACT_LENGTH
          st.skip_number = u32(tvb(offset + 4, 4), little)
          note("malformed element")
          offset = len
          break
        end
        plen = l64:tonumber()
      end
      local whole = hsize + plen
      local too_large = plen > conn.prefs.max_reassembly
      if not too_large and avail < whole then return need_more(whole - avail) end

      -- Where the element goes: its form, its section, or a new one.
      local parent
      if etype == 1 then
        st.in_form, st.command, st.sections = true, nil, {}
        local f = root:add(F.form, tvb(offset, 0))
        f:set_text("Form")
        nodes = { f }
        form_start = offset
        parent = f
        note("Form start")
      else
        parent = container()
      end
      local shown = math.min(whole, avail)
      if etype == 3 and plen == 4 and not too_large and #nodes > 0 then
        -- A section holds its start item, its elements and its end item.
        local s = u32(tvb(offset + hsize, 4), little)
        local sec = parent:add(F.section, tvb(offset, shown), s)
        sec:set_text(string.format("Section %d %s", s, description_of(s)))
        st.sections[#st.sections + 1] = s
        nodes[#nodes + 1] = sec
        parent = sec
      end

      local desc = description_of(number)
      local item = parent:add(F.element, tvb(offset, shown))
      add_num(item, F.number, tvb(offset + 4, 4), little):append_text(" (" .. desc .. ")")
      item:add(F.description, tvb(offset + 4, 4), desc)
      add_num(item, F.etype, tvb(offset + 8, 2), little)
      local fl = add_num(item, F.flags, tvb(offset + 10, 2), little)
      add_num(fl, F.compressed, tvb(offset + 10, 2), little)
      local lit = add_num(item, F.length, tvb(offset, 4), little)
      if len32 == 0xFFFFFFFF then
        lit:append_text(" (long header: the length follows)")
        add_num(item, F.length64, tvb(offset + 12 + extra, 8), little)
      end
      if extra > 0 then item:add(F.header_extra, tvb(offset + 12, extra)) end
      local d = DICTIONARY[number]
      if d and d[1] ~= 0 and d[1] ~= etype then
        item:add_proto_expert_info(E.type_mismatch, string.format("Element type %d differs from the dictionary's %d",
          etype, d[1]))
      end

      local compressed = (flags % 2) == 1
      local value
      if too_large then
        item:add_proto_expert_info(E.not_reassembled)
        local have = avail - hsize
        if have > 0 then item:add(F.continued, tvb(offset + hsize, have)) end
        st.skip = plen - have
        st.skip_number = number
        value = plen_text .. " bytes, not reassembled"
      elseif compressed and plen >= 4 then
        local r = tvb(offset + hsize, plen)
        local ulen = u32(r(0, 4), little)
        add_num(item, F.uncompressed_length, r(0, 4), little)
        if plen > 4 then item:add(F.compressed_data, r(4)) end
        value = string.format("compressed, %d bytes uncompressed", ulen)
        if number == SECURITY_TOKEN or number == ENCRYPTED_KEY then
          value = add_value(item, r, plen, etype, little, number)
        elseif plen > 4 then
          local ok, inflated = pcall(function() return r(4):uncompress("Uncompressed " .. desc) end)
          if ok and inflated and inflated:len() == ulen then
            local v = add_value(item, inflated, ulen, etype, little, number)
            if v then value = value .. ": " .. v end
          else
            item:add_proto_expert_info(E.bad_compressed, string.format(
              "Compressed payload does not inflate to its stated %d bytes (%s)", ulen,
              (ok and inflated) and (inflated:len() .. " bytes") or "not zlib data"))
            value = value .. ", not inflated"
          end
        elseif ulen ~= 0 then
          item:add_proto_expert_info(E.bad_compressed, string.format(
            "Compressed payload does not inflate to its stated %d bytes (no data)", ulen))
        end
      elseif plen > 0 then
        value = add_value(item, tvb(offset + hsize, plen), plen, etype, little, number)
      else
        value = add_value(item, tvb(offset + hsize, 0), 0, etype, little, number)
      end

      local label = string.format("Element %d %s (%s), flags 0x%04x%s, length %s", number, desc,
        TYPE_NAMES[etype] or ("type " .. etype), flags, compressed and " compressed" or "", plen_text)
      if value then label = label .. ": " .. value end
      if etype == 1 then label = "Form start: " .. label end
      if etype == 2 then label = "Form end: " .. label end
      item:set_text(label)

      if etype == 4 then
        if #st.sections > 0 then st.sections[#st.sections] = nil end
        if #nodes > 1 then nodes[#nodes] = nil end
      elseif etype == 2 then
        if #nodes > 0 then nodes[1]:set_len(offset + whole - form_start) end
        -- After the connect message of a direct secured start, TLS follows.
        if st.connssl and st.command == "CMD_CONN" then st.tls = true end
        st.in_form, st.command, st.sections = false, nil, {}
        nodes = {}
        note("Form end")
      end

      -- A command or service longer than the reassembly limit is not read
      -- as text: only part of it is in this packet.
      if too_large and (number == COMMAND_STRING or number == SERVICE_ID) then
        note(desc .. " too large")
      elseif number == COMMAND_STRING and etype == 15 and not compressed and plen > 0 then
        st.command = tvb(offset + hsize, plen):string()
        if #nodes > 0 then
          nodes[1]:set_text(form_label(st.command))
          nodes[1]:add(F.command, tvb(offset + hsize, plen))
        end
        note(form_label(st.command))
      elseif number == SERVICE_ID and etype == 15 and not compressed and plen > 0 then
        local svc = tvb(offset + hsize, plen):string()
        if #nodes > 0 then
          nodes[1]:add(F.service, tvb(offset + hsize, plen))
          nodes[1]:append_text(", service " .. printable(svc))
        end
        note("service " .. preview(svc))
      elseif number == SECURITY_TOKEN or number == ENCRYPTED_KEY then
        note(desc .. " present")
      elseif plen >= 65536 then
        note(string.format("%d %s (%s bytes)", number, desc, plen_text))
      end
      if too_large then
        offset = len
      else
        offset = offset + whole
      end
      if st.tls then
        -- The rest of this segment is the start of the TLS handshake.
        local t2 = tls()
        if t2 and offset < len then
          root:set_len(offset)
          t2:call(tvb(offset):tvb(), pinfo, tree)
          note("TLS follows")
          offset = len
        end
        break
      end
    end
  end
  end
  local ok, result = pcall(units)
  if not ok then
    root:add_proto_expert_info(E.malformed, "Not decoded: " .. tostring(result))
    st.in_form, st.command, st.sections = false, nil, {}
    offset = len
    finish()
    return len
  end
  if result then return result end
  if #nodes > 0 then nodes[1]:set_len(offset - form_start) end
  finish()
  return offset
end

-- ==== Registration ====

local tcp_port_table = DissectorTable.get("tcp.port")
local registered_port = 0

local function register_port()
  if registered_port ~= 0 then tcp_port_table:remove(registered_port, conn) end
  registered_port = conn.prefs["tcp.port"]
  if registered_port ~= 0 then tcp_port_table:add(registered_port, conn) end
end

function conn.prefs_changed()
  register_port()
end

function conn.init()
  states = {}
  snapshots = {}
  connssl_streams = {}
  tls_streams = {}
end

tcp_port_table:add_for_decode_as(conn)
register_port()

-- On any other port the protocol is found by its opening bytes: a
-- connection whose first segment starts with the prologue "CONNECT_",
-- "CONNSSL_" or "ABORT___" is dissected as conn from then on.
local KNOWN_IDS = { CONNECT_ = true, CONNSSL_ = true, ABORT___ = true }

local function heuristic(tvb, pinfo, tree)
  if tvb:len() < 9 then return false end
  local id = prologue_id(tvb, 0)
  if not id or not KNOWN_IDS[id] then return false end
  pinfo.conversation = conn
  conn.dissector(tvb, pinfo, tree)
  return true
end

conn:register_heuristic("tcp", heuristic)

-- Decrypted TLS data (a TLS port, or the TLS part of a direct secured
-- start, with a key log): the same opening bytes claim the stream, whose
-- later records are conn as well.
local function tls_heuristic(tvb, pinfo, tree)
  local key = stream_key()
  if not tls_streams[key] then
    if tvb:len() < 9 then return false end
    local id = prologue_id(tvb, 0)
    if not id or not KNOWN_IDS[id] then return false end
    tls_streams[key] = true
  end
  in_tls = true
  local ok, result = pcall(conn.dissector, tvb, pinfo, tree)
  in_tls = false
  if not ok then error(result) end
  return true
end

conn:register_heuristic("tls", tls_heuristic)
