// Scripted WebSocket server for the WebSocket transport tests (Debian's
// node-ws). Listens on 127.0.0.1 on a free port and prints "LISTENING <port>".
//   node wsserver.js [--tls CERT KEY] [--lifetime SECONDS]
// The request path picks the script:
//   /origin  sends the Origin header it got as a text message, then closes
//   /script  Latin-1 text, a binary frame, a UTF-8 sequence split over two
//            fragments, a text frame of one euro sign, a ping, "end", a close
//   /echo    answers each message with its payload as a binary message,
//            prefixed "T:" for a text message and "B:" for a binary one
//   /flood   sends FLOOD_BYTES of digit lines in text frames while it
//            collects the text it receives; on a "!" it sends "\nKEYS:" and
//            everything received
//   /stall   stops reading from the socket
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
let ws;
try {
  ws = require('ws');
} catch (e) {
  ws = require('/usr/share/nodejs/ws');
}

const args = process.argv.slice(2);
let tls = null;
let lifetime = 120;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') {
    tls = { cert: fs.readFileSync(args[i + 1]), key: fs.readFileSync(args[i + 2]) };
    i += 2;
  } else if (args[i] === '--lifetime') {
    lifetime = Number(args[++i]);
  }
}
// Never outlive the test that started it.
setTimeout(() => process.exit(0), lifetime * 1000).unref();

const FLOOD_BYTES = 2 * 1024 * 1024;
const server = tls ? https.createServer(tls) : http.createServer();
const wss = new ws.WebSocketServer({ server });

wss.on('connection', (sock, req) => {
  const path = req.url.split('?')[0];
  if (path === '/origin') {
    sock.send(Buffer.from('origin=' + (req.headers.origin || '') + '\n'), { binary: false });
    sock.close(1000, 'bye');
  } else if (path === '/script') {
    // Latin-1 characters as UTF-8 text: "Café ÿ\n".
    sock.send('Caf\u00e9 \u00ff\n');
    sock.send(Buffer.from([0xc3, 0xa9]), { binary: true });
    // "é" split between the two fragments of one text message.
    sock.send(Buffer.from([0x41, 0xc3]), { binary: false, fin: false });
    sock.send(Buffer.from([0xa9, 0x42]), { binary: false, fin: true });
    sock.send('\u20ac');
    sock.ping();
    sock.on('pong', () => {
      sock.send('end\n');
      sock.close(1000, 'done');
    });
  } else if (path === '/echo') {
    sock.on('message', (data, isBinary) => {
      sock.send(Buffer.concat([Buffer.from(isBinary ? 'B:' : 'T:'), data]), { binary: true });
    });
  } else if (path === '/flood') {
    let got = [];
    sock.on('message', (data) => {
      got.push(Buffer.from(data));
      if (data.length > 0 && data[data.length - 1] === 0x21) {
        sock.send('\nKEYS:' + Buffer.concat(got).toString('utf8'));
      }
    });
    let sent = 0;
    let line = 0;
    const pump = () => {
      while (sent < FLOOD_BYTES) {
        let chunk = '';
        while (chunk.length < 16384) {
          chunk += String(line).padStart(8, '0') + ' 0123456789012345678901234567890123456789\n';
          line++;
        }
        sent += chunk.length;
        sock.send(chunk);
        if (sock.bufferedAmount > 1 << 20) {
          setTimeout(pump, 1);
          return;
        }
      }
      sock.send('<<END>>');
    };
    pump();
  } else if (path === '/stall') {
    sock._socket.pause();
  } else {
    sock.close(1008, 'unknown script');
  }
});

server.listen(0, '127.0.0.1', () => {
  console.log('LISTENING ' + server.address().port);
});
