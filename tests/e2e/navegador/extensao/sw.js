// Test extension: asks the driver on loopback for the next step, runs it against the
// native host through the browser's real native-messaging channel, and posts back what
// the browser delivered. config.js is written by the driver and sets self.KOV_PORTA.
importScripts('config.js');

const BASE = `http://127.0.0.1:${self.KOV_PORTA}`;
const HOST = 'br.com.kovpdf.assinador';

// One request per host process, as a page's one-off call would do.
function porMensagem(pedido) {
  return new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, pedido, (resposta) => {
      const erro = chrome.runtime.lastError;
      resolve(erro ? { erro_canal: erro.message } : { respostas: [resposta] });
    });
  });
}

// Several requests written at once on one long-lived port; the host must answer each,
// in order, while the later ones wait unread in its input.
function porPorta(pedidos) {
  return new Promise((resolve) => {
    const porta = chrome.runtime.connectNative(HOST);
    const respostas = [];
    let terminou = false;
    const fim = (extra) => {
      if (terminou) return;
      terminou = true;
      resolve({ respostas, ...extra });
    };
    porta.onMessage.addListener((m) => {
      respostas.push(m);
      if (respostas.length === pedidos.length) {
        porta.disconnect();
        fim({});
      }
    });
    porta.onDisconnect.addListener(() => {
      const erro = chrome.runtime.lastError;
      fim({ erro_canal: erro ? erro.message : 'porta fechada pelo host' });
    });
    for (const p of pedidos) porta.postMessage(p);
  });
}

const dormir = (ms) => new Promise((r) => setTimeout(r, ms));

async function laco() {
  for (;;) {
    let passo;
    try {
      passo = await (await fetch(`${BASE}/passo`)).json();
    } catch (e) {
      console.log(`kov-e2e: sem contato com o condutor: ${e}`);
      await dormir(250);
      continue;
    }
    if (passo.fim) return;
    if (!passo.id) continue;  // long poll ended without a step
    let resultado;
    try {
      resultado = passo.modo === 'porta' ? await porPorta(passo.pedidos)
                                         : await porMensagem(passo.pedidos[0]);
    } catch (e) {
      resultado = { erro_js: String(e) };
    }
    console.log(`kov-e2e: passo ${passo.id} terminado`);
    await fetch(`${BASE}/resultado`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: passo.id, ...resultado }),
    });
  }
}

laco();
