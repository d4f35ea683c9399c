"""A phone streaming an RQ device with 16-bit samples, for the end-to-end tests: its commands,
its start (registration, the packets' description, the announced streams) and its packets."""
import base64
import json
import struct


def rq16_packet(sequence, samples):
    body = b"".join(struct.pack("<h", v) for sample in samples for v in sample)
    return base64.b64encode(bytes([0x10]) + struct.pack("<H", sequence) + body).decode()


def command(phone, id_, value):
    phone.send(json.dumps({"type": "cmd", "id": id_, "value": value}))
    return json.loads(phone.recv(timeout=5))


def start_rq16(phone, model, serial, per_packet, channels, rate):
    """Registers the device, describes its packets (16 bits, scale 1) and starts it; returns
    its application id and its EEG stream's name once the hub announced both its streams."""
    registered = command(phone, "r", f"register_app/RQ/{model}/{serial}")
    assert registered["type"] == "result_ok", registered
    app_id = registered["value"]
    assert command(phone, "i", f"native_data_info/RQ/16/{per_packet}/{channels}/{rate}/16/1") == \
        {"id": "i", "type": "result_ok", "value": ""}
    phone.send(json.dumps({"type": "native_data_start/"}))
    name = f"EEG-{app_id}-{model}-{serial}"
    assert [json.loads(phone.recv(timeout=10)) for _ in range(2)] == [
        {"type": "LSL_Channel", "value": name},
        {"type": "LSL_Channel", "value": "MARK-" + name}]
    return app_id, name
