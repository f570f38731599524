"""EEG caps announced over mDNS by an independent responder (python zeroconf).

Meant to run inside a private network namespace whose only interface is the loopback with
multicast enabled (see netns.py): the responder then answers on 127.0.0.1 only.
"""
import socket

from zeroconf import ServiceInfo, Zeroconf

SERVICE_TYPE = "_quorin-eeg._tcp.local."


class MdnsCaps:
    """Announces caps; its methods block (call them off the event loop, e.g. asyncio.to_thread)."""

    def __init__(self):
        self.zc = Zeroconf(interfaces=["127.0.0.1"])
        self._infos = []

    def announce(self, name, port, properties=None, addresses=("127.0.0.1",), host=None):
        info = ServiceInfo(
            SERVICE_TYPE,
            f"{name}.{SERVICE_TYPE}",
            addresses=[socket.inet_pton(socket.AF_INET6 if ":" in a else socket.AF_INET, a) for a in addresses],
            port=port,
            properties=properties or {},
            server=host or f"{name.lower().replace(' ', '-')}.local.",
        )
        self.zc.register_service(info)
        self._infos.append(info)
        return info

    def withdraw(self, name):
        """Sends the goodbye of the cap named `name`."""
        for info in self._infos:
            if info.name == f"{name}.{SERVICE_TYPE}":
                self.zc.unregister_service(info)
                self._infos.remove(info)
                return
        raise KeyError(name)

    def close(self):
        for info in self._infos:
            self.zc.unregister_service(info)
        self.zc.close()
