-- Wireshark dissector for the KVT terminal frame (TCP, port 8800 by default; the port is
-- the preference "kvt.port").
--
-- A frame: length (2 bytes, little-endian: the bytes that follow, data + 7), message
-- number (2, LE), device identifier (2, LE), command (2 bytes, one byte per character, a
-- shorter command padded with zero bytes), data (UTF-8), end byte 0xFF.
--
-- Use: wireshark -X lua_script:kvt.lua capture.pcap
--      tshark -X lua_script:kvt.lua -o kvt.port:8800 -r capture.pcap -Y kvt

local kvt = Proto("kvt", "KVT terminal protocol")

local f_length = ProtoField.uint16("kvt.length", "Length", base.DEC)
local f_number = ProtoField.uint16("kvt.number", "Message number", base.DEC)
local f_id = ProtoField.uint16("kvt.id", "Device identifier", base.DEC)
local f_cmd = ProtoField.string("kvt.cmd", "Command")
local f_data = ProtoField.string("kvt.data", "Data")
local f_end = ProtoField.uint8("kvt.end", "End byte", base.HEX)
kvt.fields = { f_length, f_number, f_id, f_cmd, f_data, f_end }

local e_bad_end = ProtoExpert.new("kvt.end.bad", "Wrong end byte (0xFF expected)",
                                  expert.group.MALFORMED, expert.severity.ERROR)
local e_short = ProtoExpert.new("kvt.length.short", "Length below 7: no room for the header",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_incomplete = ProtoExpert.new("kvt.incomplete",
                                     "Frame incomplete: its length claims more bytes than arrived",
                                     expert.group.MALFORMED, expert.severity.WARN)
kvt.experts = { e_bad_end, e_short, e_incomplete }

kvt.prefs.port = Pref.uint("TCP port", 8800, "The port the KVT server listens on")

local registered_port = nil
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port then tcp:remove(registered_port, kvt) end
    registered_port = kvt.prefs.port
    tcp:add(registered_port, kvt)
end

function kvt.prefs_changed()
    if registered_port ~= kvt.prefs.port then register_port() end
end

-- The command field: each non-zero byte is one character.
local function command_text(range)
    local text = ""
    for i = 0, range:len() - 1 do
        local b = range(i, 1):uint()
        if b ~= 0 then text = text .. string.char(b) end
    end
    return text
end

local function dissect_frame(tvb, pinfo, tree)
    local length = tvb(0, 2):le_uint()
    local subtree = tree:add(kvt, tvb(), "KVT frame")
    subtree:add_le(f_length, tvb(0, 2))
    pinfo.cols.protocol = "KVT"
    if length < 7 then
        subtree:add_proto_expert_info(e_short)
        return tvb:len()
    end
    local n = length - 7
    local number = tvb(2, 2):le_uint()
    local id = tvb(4, 2):le_uint()
    local cmd = command_text(tvb(6, 2))
    subtree:add_le(f_number, tvb(2, 2))
    subtree:add_le(f_id, tvb(4, 2))
    subtree:add(f_cmd, tvb(6, 2), cmd)
    local data = ""
    if n > 0 then
        data = tvb(8, n):string(ENC_UTF_8)
        subtree:add(f_data, tvb(8, n), data)
    else
        subtree:add(f_data, tvb(8, 0), "")
    end
    local end_item = subtree:add(f_end, tvb(8 + n, 1))
    local to_terminal = pinfo.src_port == kvt.prefs.port
    subtree:append_text(string.format(", %s #%d id=%d %s", to_terminal and "to terminal" or
                                      "from terminal", number, id, cmd))
    local summary = string.format("%s #%d id=%d %s \"%s\"", to_terminal and "<-" or "->", number,
                                  id, cmd, data)
    if tvb(8 + n, 1):uint() ~= 0xFF then
        end_item:add_proto_expert_info(e_bad_end)
        summary = summary .. " [wrong end byte]"
    end
    pinfo.cols.info:append(summary .. " ")
end

-- The start of a frame whose remaining bytes have not arrived (yet): a length that claims
-- more than the peer ever sends would otherwise never show up as KVT at all.
local function dissect_incomplete(tvb, pinfo, tree, claimed)
    local subtree = tree:add(kvt, tvb(), "KVT frame (incomplete)")
    subtree:add_le(f_length, tvb(0, 2))
    if tvb:len() >= 6 then
        subtree:add_le(f_number, tvb(2, 2))
        subtree:add_le(f_id, tvb(4, 2))
    end
    subtree:add_proto_expert_info(e_incomplete, string.format(
        "Frame incomplete: %d of its %d bytes arrived", tvb:len(), claimed))
    pinfo.cols.protocol = "KVT"
    pinfo.cols.info:append(string.format("[incomplete: %d of %d bytes] ", tvb:len(), claimed))
end

-- Every frame of the segment in turn; for a frame cut off at the segment's end TCP is asked
-- for the rest, and whatever arrived of it is shown meanwhile.
function kvt.dissector(tvb, pinfo, tree)
    pinfo.cols.info:clear()
    local offset = 0
    local total = tvb:len()
    while offset < total do
        local left = total - offset
        if left < 2 then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            return total
        end
        local need = tvb(offset, 2):le_uint() + 2
        if left < need then
            dissect_incomplete(tvb(offset):tvb(), pinfo, tree, need)
            pinfo.desegment_offset = offset
            pinfo.desegment_len = need - left
            return total
        end
        dissect_frame(tvb(offset, need):tvb(), pinfo, tree)
        offset = offset + need
    end
    return total
end

register_port()
