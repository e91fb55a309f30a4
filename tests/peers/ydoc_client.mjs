// Runs korvelan-ydoc as a child process and sends it one JSON request per line.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export class YdocTool {
  constructor(binary) {
    this.child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const next = this.waiting.shift();
      if (next) next(JSON.parse(line));
    });
  }

  request(req) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(JSON.stringify(req) + '\n');
    });
  }

  async ok(req) {
    const r = await this.request(req);
    if (!r.ok) throw new Error(`${req.op} failed: ${r.error}`);
    return r;
  }

  close() {
    this.child.stdin.end();
    return new Promise((resolve) => this.child.on('exit', resolve));
  }
}

export const toB64 = (u8) => Buffer.from(u8).toString('base64');
export const fromB64 = (s) => new Uint8Array(Buffer.from(s, 'base64'));
