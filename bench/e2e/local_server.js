// The local server behind every relay in the end-to-end benchmark, on 127.0.0.1:
//   GET /bytes/N   N bytes of filler (the download)
//   PUT or POST    counts the body and answers "received N" (the upload)
//   anything else  a small fixed answer (the request-rate runs)
// It writes its port to the file named by its one argument once it listens.
'use strict';
const fs = require('fs');
const http = require('http');

const portsFile = process.argv[2];
const block = Buffer.alloc(1 << 20, 'x');
const small = 'Hello from the local server behind the tunnel benchmark.\n';

function download(res, total) {
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': total });
  let left = total;
  const pump = () => {
    while (left > 0) {
      const n = Math.min(left, block.length);
      left -= n;
      if (!res.write(n === block.length ? block : block.subarray(0, n))) {
        res.once('drain', pump);
        return;
      }
    }
    res.end();
  };
  pump();
}

function upload(req, res) {
  let received = 0;
  req.on('data', (chunk) => { received += chunk.length; });
  req.on('end', () => {
    const body = `received ${received}\n`;
    res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  });
}

const server = http.createServer((req, res) => {
  if (req.method === 'GET' && req.url.startsWith('/bytes/')) return download(res, Number(req.url.slice(7)));
  if (req.method === 'PUT' || req.method === 'POST') return upload(req, res);
  res.writeHead(200, { 'Content-Type': 'text/plain', 'Content-Length': small.length });
  res.end(small);
});
// wrk keeps its connections for a whole run; an upload of hundreds of MiB may take a while.
server.keepAliveTimeout = 120000;
server.requestTimeout = 0;
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(portsFile + '.tmp', `http=${server.address().port}\n`);
  fs.renameSync(portsFile + '.tmp', portsFile);
});
process.on('SIGTERM', () => process.exit(0));
