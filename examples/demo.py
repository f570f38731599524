"""A first look at qn_device_sdk: logging, the module's contents, USB serial ports."""
import asyncio
import json
import logging

# Configure logging before the import: each log target's level is fixed at its first record.
logging.basicConfig(level=logging.DEBUG, format="%(levelname)-7s %(name)s: %(message)s")

import qn_device_sdk as qn  # noqa: E402

print("top-level names:", ", ".join(qn.__all__))
print("get_bytes() ->", qn.get_bytes())

# The hand's USB serial adapter (FTDI 0x0403:0x6001); an empty list when none is plugged in.
ports = json.loads(qn.available_usb_ports(0x0403, 0x6001))
print("hand adapters:", [p["port_name"] for p in ports] or "none found")

print("MsgType.Sondral =", qn.MsgType.Sondral, "value", qn.MsgType.Sondral.int_value)
