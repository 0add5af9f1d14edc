// An AI agent on the official MCP TypeScript SDK, working through Quarrin's tools over Streamable
// HTTP: hosts, sessions, commands of every risk level, typed input, the terminal, remote files, and
// a second client of the same name (a standing grant, a signal and a close are each client's own).
// Prints one JSON object with the outcome of every call: {"ok": structured result} or
// {"error": message, "code": JSON-RPC code}.
//
//   node mcp_agent.mjs <http url> <token> <facts as JSON>
//
// facts: nokey_host (a password host whose secret the keyring lacks), peer_host (a peer host
// likewise), lab_host, vault_host (strict approval), closed_host (not open to MCP) with a session
// closed_session a person opened, shared_host (open to MCP) with a session shared_session a person
// opened, an unsaved session ephemeral_session, dir, a directory on the hosts (all one machine),
// and paused_marker, a file the operator creates once it paused AI work on shared_session.
import { existsSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

const [url, token, factsText] = process.argv.slice(2);
const facts = JSON.parse(factsText);
const dir = facts.dir;

async function connected() {
  const c = new Client({ name: "sdk-agent", version: "1.0.0" });
  await c.connect(
    new StreamableHTTPClientTransport(new URL(url), {
      requestInit: { headers: { Authorization: "Bearer " + token } },
    }),
  );
  return c;
}
const client = await connected();

// Longer than an operator's 60 s to answer, so the server's own limit is what ends a wait.
const patient = { timeout: 180000 };
async function call(name, args, by = client) {
  try {
    const r = await by.callTool({ name, arguments: args }, CallToolResultSchema, patient);
    if (r.isError || JSON.stringify(JSON.parse(r.content[0].text)) !== JSON.stringify(r.structuredContent)) {
      return { malformed: r };
    }
    return { ok: r.structuredContent };
  } catch (e) {
    return { error: String(e.message).replace(/^MCP error -?\d+: /, ""), code: e.code };
  }
}
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

const out = {};
out.hosts = await call("list_hosts", {});
out.closed_open = await call("open_session", { host_id: facts.closed_host });
out.closed_exec = await call("exec_command", { session_id: facts.closed_session, command: "uptime" });

// A saved password host with nothing in the keyring and a peer host without its password.
out.nokey_open = await call("open_session", { host_id: facts.nokey_host });
out.peer_open = await call("open_session", { host_id: facts.peer_host });

out.lab_open = await call("open_session", { host_id: facts.lab_host, visible: false });
const lab = out.lab_open.ok.session_id;
out.sessions = await call("list_sessions", {});
out.read_only = await call("exec_command", { session_id: lab, command: `cat ${dir}/creds.env` });
out.destructive = await call("exec_command", { session_id: lab, command: "rm -rf /" });
out.file = await call("sftp_read_file", { session_id: lab, path: `${dir}/creds.env` });

// The strict host: every L2 command waits for the operator. The one nobody answers runs out
// in the background while the others are decided.
out.vault_open = await call("open_session", { host_id: facts.vault_host });
const vault = out.vault_open.ok.session_id;
const unanswered = call("exec_command", { session_id: vault, command: `touch ${dir}/unanswered` });
out.approved = await call("exec_command", { session_id: vault, command: `touch ${dir}/approved` });
out.denied = await call("exec_command", { session_id: vault, command: `touch ${dir}/denied` });
out.garbled = await call("exec_command", { session_id: vault, command: `touch ${dir}/garbled` });

out.typed = await call("send_input", { session_id: lab, text: "echo typed-$((6*7))", press_enter: true });
for (let i = 0; i < 150; i++) {
  out.screen = await call("read_terminal", { session_id: lab, lines: 200 });
  if (out.screen.ok && out.screen.ok.text.includes("typed-42")) break;
  await sleep(200);
}

out.listing = await call("sftp_list", { session_id: lab, path: dir });
out.many = await call("sftp_list", { session_id: lab, path: `${dir}/many` });
out.write = await call("sftp_write_file", { session_id: lab, path: `${dir}/app.conf`, content: "mode=new\n" });

// A second client of the same name, as a second window of one AI tool: the operator's standing
// grant is the first one's alone, and its signal stops the first one's command only with the
// operator's leave, the first one told who stopped it.
const second = await connected();
out.granted = await call("exec_command", { session_id: lab, command: `touch ${dir}/granted` });
out.granted_again = await call("exec_command", { session_id: lab, command: `touch ${dir}/granted-again` });
out.other_granted = await call("exec_command", { session_id: lab, command: `touch ${dir}/other-granted` }, second);
// The command marks when it runs: before that, the session shows it as the first client's while
// the shell there is asked what it is, and a signal then would end the asking instead.
const sleeper = `touch ${dir}/sleeping; sleep 30`;
const sleeping = call("exec_command", { session_id: lab, command: sleeper });
for (let i = 0; i < 300; i++) {
  const listed = await call("list_sessions", {}, second);
  const shown = listed.ok && listed.ok.sessions.some((s) => s.session_id === lab && s.active_command === sleeper);
  if (shown && existsSync(`${dir}/sleeping`)) break;
  await sleep(100);
}
out.other_signal = await call("send_signal", { session_id: lab, signal: "SIGINT" }, second);
out.slept = await sleeping;
// The session is the first client's: the second one's close of it waits for the operator.
out.other_close = await call("close_session", { session_id: lab }, second);
await second.close();
out.unanswered = await unanswered;
out.closed = await call("close_session", { session_id: lab });

// A person's session: reused, not taken over. What the agent runs there shows in their terminal;
// closing it is theirs; once they pause AI work, nothing more runs.
out.ephemeral_exec = await call("exec_command", { session_id: facts.ephemeral_session, command: "uname -s" });
out.shared_open = await call("open_session", { host_id: facts.shared_host });
out.shared_exec = await call("exec_command", { session_id: facts.shared_session, command: "uname -s" });
out.shared_close = await call("close_session", { session_id: facts.shared_session });
for (let i = 0; i < 600 && !existsSync(facts.paused_marker); i++) await sleep(100);
out.shared_paused = await call("exec_command", { session_id: facts.shared_session, command: "uname -s" });
await client.close();

console.log(JSON.stringify(out));
