"""An AI client on mcp.sock, as quarrin-mcp speaks it: one JSON-RPC message a line, the session
initialized first. For the daemon's tests and benchmarks."""
import json
import socket


class McpLineClient:
    def __init__(self, path, name, timeout=120):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.stream = self.sock.makefile("rwb")
        self.next_id = 0
        self.longest = 0  # bytes of the longest answer line so far
        self.send("initialize", {"protocolVersion": "2025-03-26", "capabilities": {},
                                 "clientInfo": {"name": name, "version": "1"}})

    def send(self, method, params):
        """The whole answer to one request."""
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.stream.write((json.dumps(message) + "\n").encode())
        self.stream.flush()
        line = self.stream.readline()
        self.longest = max(self.longest, len(line))
        return json.loads(line)

    def tool(self, name, arguments):
        """A tool's structured result; a refusal or a failed tool raises."""
        answer = self.send("tools/call", {"name": name, "arguments": arguments})
        if "error" in answer or answer["result"]["isError"]:
            raise RuntimeError("%s failed: %s" % (name, json.dumps(answer)[:300]))
        return answer["result"]["structuredContent"]
