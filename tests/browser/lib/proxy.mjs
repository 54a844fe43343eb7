// A loopback TCP relay in front of the gateway that can cut the line: `drop()` destroys every
// open connection and stops listening, so the browser's sockets end and new ones are refused;
// `restore()` listens again on the same port.
import net from 'node:net';

import { HOST } from './gateway.mjs';

export class CuttableLine {
  constructor(targetPort) {
    this.targetPort = targetPort;
    this.port = 0;
    this.server = null;
    this.sockets = new Set();
  }

  async listen(port = 0) {
    const server = net.createServer((client) => this.relay(client));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, HOST, resolve);
    });
    this.server = server;
    this.port = server.address().port;
  }

  relay(client) {
    const upstream = net.connect(this.targetPort, HOST);
    for (const s of [client, upstream]) {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
      s.on('error', () => {});
    }
    client.pipe(upstream);
    upstream.pipe(client);
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  }

  async drop() {
    const server = this.server;
    this.server = null;
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
    if (server) await new Promise((resolve) => server.close(resolve));
  }

  async restore() {
    await this.listen(this.port);
  }
}
