// `orv mcp --agent quill` driven by the official MCP SDK's client through one real session on a
// fresh home, with sync on towards a bare remote on disk: every tool, then the refusals a model's
// mistakes meet. The client checks each result's structured content against the tool's output
// schema itself, so a result that drifted from its schema fails here.
//
// Run by CTest (tests/mcp/CMakeLists.txt), which names the program (ORV_CLI_EXE) and the
// directory the SDK was installed into (ORV_MCP_NODE_DIR).

import { strict as assert } from 'node:assert';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

const orvProgram = process.env.ORV_CLI_EXE;
const nodeDir = process.env.ORV_MCP_NODE_DIR;
assert.ok(orvProgram && nodeDir, 'ORV_CLI_EXE and ORV_MCP_NODE_DIR name the program and the SDK');

// The SDK as installed into the build tree: this file stays in the source tree, which holds no
// node_modules.
const sdk = createRequire(path.join(nodeDir, 'package.json'));
const { Client } = sdk('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = sdk('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError, ErrorCode } = sdk('@modelcontextprotocol/sdk/types.js');

// git as the test's own fixture runs it: no configuration of the user's, English words.
const plainGitEnv = {
    ...process.env,
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: process.platform === 'win32' ? 'NUL' : '/dev/null',
    LC_ALL: 'C',
};
delete plainGitEnv.LANGUAGE;

function git(...args) {
    return execFileSync('git', args, { env: plainGitEnv, encoding: 'utf8' }).trim();
}

const scratch = mkdtempSync(path.join(tmpdir(), 'orv-mcp-'));
const home = path.join(scratch, 'home');
const remote = path.join(scratch, 'remote.git');

function orv(...args) {
    return execFileSync(orvProgram, ['--home', home, ...args], { encoding: 'utf8' }).trim();
}

let client;
let worktree;
let serverErrors = '';

async function call(name, args = {}) {
    return client.callTool({ name, arguments: args });
}

// The text a model reads of a result: its first block.
function words(result) {
    return result.content[0].text;
}

describe('orv mcp through the SDK client', () => {
    before(async () => {
        git('init', '--bare', '-q', remote);
        orv('agent', 'add', 'quill');
        orv('sync', 'enable', remote);
        worktree = orv('path', 'quill');
        const transport = new StdioClientTransport({
            command: orvProgram,
            args: ['--home', home, 'mcp', '--agent', 'quill'],
            env: { ...process.env },
            cwd: scratch,
            stderr: 'pipe',
        });
        transport.stderr.on('data', (chunk) => {
            serverErrors += chunk.toString();
        });
        client = new Client({ name: 'orv-tests', version: '1.0.0' });
        await client.connect(transport);
    });

    after(async () => {
        await client?.close();
        rmSync(scratch, { recursive: true, force: true });
    });

    it('introduces itself and lists every tool with its schemas', async () => {
        assert.equal(client.getServerVersion().name, 'orv');
        assert.ok(client.getInstructions().includes(worktree), client.getInstructions());
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map((tool) => tool.name).sort(),
            ['commit', 'diff', 'log', 'restore', 'show', 'sync_now', 'sync_status']);
        for (const tool of tools) {
            assert.equal(tool.inputSchema.type, 'object', tool.name);
            assert.equal(tool.outputSchema.type, 'object', tool.name);
            assert.ok(tool.description.length > 0, tool.name);
        }
    });

    let first;
    let second;

    it('commits a file and pushes it to the remote', async () => {
        writeFileSync(path.join(worktree, 'notes.md'), 'first notes\n');
        const result = await call('commit', { paths: ['notes.md'], message: 'first notes' });
        assert.equal(result.isError, false, words(result));
        first = result.structuredContent.commit;
        assert.match(first, /^[0-9a-f]{40}$/);
        assert.equal(result.structuredContent.sync.outcome, 'pushed');
        assert.equal(git('--git-dir', remote, 'rev-parse', 'a-quill'), first);
        assert.match(words(result), /^committed [0-9a-f]{7} to quill\npushed to /);
        // The same object as JSON text, for a client that reads text only.
        assert.deepEqual(JSON.parse(result.content[1].text), result.structuredContent);
    });

    it('commits a change, and says when there is nothing to commit', async () => {
        writeFileSync(path.join(worktree, 'notes.md'), 'second thoughts\n');
        const changed = await call('commit', { paths: ['./notes.md'], message: 'second thoughts' });
        second = changed.structuredContent.commit;
        assert.notEqual(second, first);
        const unchanged = await call('commit', { paths: ['notes.md'], message: 'again' });
        assert.equal(unchanged.isError, false);
        assert.equal(unchanged.structuredContent.commit, null);
        assert.equal(git('--git-dir', remote, 'rev-parse', 'a-quill'), second);
    });

    it('reads the log, newest first, of the agent or of one file', async () => {
        writeFileSync(path.join(worktree, 'other.md'), 'other\n');
        await call('commit', { paths: ['other.md'], message: 'other file' });
        const all = await call('log');
        assert.deepEqual(all.structuredContent.commits.map((entry) => entry.subject),
            ['other file', 'second thoughts', 'first notes']);
        const notes = await call('log', { path: 'notes.md', max_count: 1 });
        assert.deepEqual(notes.structuredContent.commits.map((entry) => entry.commit), [second]);
        assert.equal(notes.structuredContent.path, 'notes.md');
    });

    it('shows a file as it was at a commit', async () => {
        const result = await call('show', { commit: first.slice(0, 7), path: 'notes.md' });
        assert.equal(result.isError, false, words(result));
        assert.equal(words(result), 'first notes\n');
        assert.equal(result.structuredContent.content, 'first notes\n');
        assert.equal(result.structuredContent.commit, first);
        assert.equal(result.structuredContent.kind, 'file');
        const missing = await call('show', { commit: first, path: 'other.md' });
        assert.equal(missing.isError, true);
        assert.match(words(missing), /other\.md did not exist at/);
    });

    it('diffs two commits, and the worktree against the last one', async () => {
        const between = await call('diff', { from: first, to: second });
        assert.equal(between.isError, false, words(between));
        assert.deepEqual(between.structuredContent.files,
            [{ path: 'notes.md', added: 1, removed: 1 }]);
        assert.match(between.structuredContent.patch, /-first notes\n\+second thoughts\n/);
        assert.equal(between.structuredContent.to.commit, second);
        writeFileSync(path.join(worktree, 'other.md'), 'other, changed\n');
        const pending = await call('diff', { paths: ['other.md'], patch: false });
        assert.equal(pending.structuredContent.to, null);
        assert.equal(pending.structuredContent.patch, null);
        assert.deepEqual(pending.structuredContent.files.map((file) => file.path), ['other.md']);
        const committed = await call('commit', { paths: ['other.md'], message: 'other changed' });
        assert.equal(committed.isError, false, words(committed));
        const clean = await call('diff');
        assert.equal(words(clean), 'no changes\n');
    });

    it('restores a file as it was at a commit, as a new commit', async () => {
        const result = await call('restore', { path: 'notes.md', commit: first.slice(0, 7) });
        assert.equal(result.isError, false, words(result));
        assert.equal(result.structuredContent.from_commit, first);
        assert.equal(result.structuredContent.sync.outcome, 'pushed');
        assert.equal(readFileSync(path.join(worktree, 'notes.md'), 'utf8'), 'first notes\n');
        const log = await call('log', { max_count: 1 });
        assert.match(log.structuredContent.commits[0].subject, /^restore notes\.md from [0-9a-f]{7}/);
    });

    it('refuses to restore over changes nobody committed, unless forced', async () => {
        writeFileSync(path.join(worktree, 'notes.md'), 'a draft\n');
        const refused = await call('restore', { path: 'notes.md', commit: second });
        assert.equal(refused.isError, true);
        assert.match(words(refused), /changes nobody committed.*"force": true/);
        assert.equal(readFileSync(path.join(worktree, 'notes.md'), 'utf8'), 'a draft\n');
        const forced = await call('restore', { path: 'notes.md', commit: second, force: true });
        assert.equal(forced.isError, false, words(forced));
        assert.equal(readFileSync(path.join(worktree, 'notes.md'), 'utf8'), 'second thoughts\n');
    });

    it('tells the sync status: on, and nothing left to push', async () => {
        const result = await call('sync_status');
        assert.equal(result.isError, false, words(result));
        const { sync, agent } = result.structuredContent;
        assert.equal(sync.state, 'enabled');
        assert.equal(sync.consecutive_failures, 0);
        assert.equal(agent.remote.ahead, 0);
        assert.equal(agent.uncommitted, 0);
        assert.match(words(result), /^home: /);
    });

    it('syncs now', async () => {
        const result = await call('sync_now');
        assert.equal(result.isError, false, words(result));
        assert.equal(result.structuredContent.outcome, 'pushed');
        assert.equal(git('--git-dir', remote, 'rev-parse', 'a-quill'),
            git('-C', worktree, 'rev-parse', 'HEAD'));
    });

    it('refuses paths that leave the worktree, and arguments it does not take', async () => {
        const cases = [
            [{ paths: ['../bob/notes.md'], message: 'm' }, /climbs out/],
            [{ paths: [path.join(worktree, 'notes.md')], message: 'm' }, /is absolute/],
            [{ paths: ['.git/config'], message: 'm' }, /\.git/],
            [{ paths: ['notes.md'], message: 'm', agent: 'bob' }, /unknown argument "agent"/],
            [{ paths: 'notes.md', message: 'm' }, /paths: an array was expected, not a string/],
            [{ message: 'm' }, /missing argument paths/],
        ];
        const before = git('--git-dir', remote, 'rev-parse', 'a-quill');
        for (const [args, expected] of cases) {
            const result = await call('commit', args);
            assert.equal(result.isError, true, JSON.stringify(args));
            assert.match(words(result), expected);
        }
        assert.equal(git('--git-dir', remote, 'rev-parse', 'a-quill'), before);
    });

    it('answers an unknown tool with a protocol error, and goes on', async () => {
        await assert.rejects(call('push_everything'), (error) => {
            assert.ok(error instanceof McpError);
            assert.equal(error.code, ErrorCode.InvalidParams);
            assert.match(error.message, /Unknown tool: push_everything/);
            return true;
        });
        await client.ping();
    });

    it('wrote nothing but warnings to standard error', () => {
        assert.doesNotMatch(serverErrors, /Sanitizer|runtime error|terminate/, serverErrors);
    });
});
