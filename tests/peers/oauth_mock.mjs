// A real OAuth2 authorization server (npm oauth2-mock-server, PKCE checked) and beside it a small
// protected resource that answers 200 only to "Authorization: Bearer <a token the server issued>".
// Prints {"issuer":"http://127.0.0.1:P","api":"http://127.0.0.1:Q/api"}; ends when stdin closes.
import http from 'node:http';
import { OAuth2Server } from 'oauth2-mock-server';

const server = new OAuth2Server();
await server.issuer.keys.generate('RS256');
const issued = new Set();
server.service.on('beforeResponse', (response) => {
  if (response.body && response.body.access_token) issued.add(response.body.access_token);
});
await server.start(0, '127.0.0.1');

const api = http.createServer((req, res) => {
  const auth = req.headers.authorization || '';
  const ok = auth.startsWith('Bearer ') && issued.has(auth.slice(7));
  res.writeHead(ok ? 200 : 401, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ ok, authorization: auth }));
});
await new Promise((r) => api.listen(0, '127.0.0.1', r));

process.stdout.write(JSON.stringify({ issuer: `http://127.0.0.1:${server.address().port}`, api: `http://127.0.0.1:${api.address().port}/api` }) + '\n');
process.stdin.on('end', async () => {
  await server.stop();
  process.exit(0);
});
process.stdin.resume();
