// Le richieste e le risposte SFTP: numeri, attese, pacchetti ricomposti.
#include "sessions/ssh/sftp_richieste.h"

namespace ormeggio::ssh {

// Parses an SFTP version 3 attribute block from the reader's current position. It reads a flag
// word, then only the fields whose bits are set, in the fixed order size, uid/gid, permissions,
// times, extensions. A field whose bit is clear keeps VoceSftp's default, and a truncated block
// throws from Lettore.
VoceSftp leggi_attributi(Lettore& l, std::string nome) {
    VoceSftp v;
    v.nome = std::move(nome);
    const uint32_t flag = l.u32();
    if (flag & ATTR_SIZE) v.dimensione = l.u64();
    if (flag & ATTR_UIDGID) {
        v.uid = l.u32();
        v.gid = l.u32();
    }
    if (flag & ATTR_PERMISSIONS) v.modo = l.u32();
    if (flag & ATTR_ACMODTIME) {
        // The first time word is the access time; it is read only to move past it, and the second
        // word becomes the modification time.
        l.u32();
        v.modificato = static_cast<int64_t>(l.u32());
    }
    // Extension pairs (name and data strings) are consumed and dropped, so the reader ends just
    // after the block.
    if (flag & ATTR_EXTENDED) {
        const uint32_t n = l.u32();
        for (uint32_t i = 0; i < n; ++i) {
            l.stringa();
            l.stringa();
        }
    }
    return v;
}

std::string testo_stato_sftp(unsigned long codice) {
    static const char* testi[] = {"Success",           "End of file",     "No such file",
                                  "Permission denied", "Failure",         "Bad message",
                                  "No connection",     "Connection lost", "Operation unsupported"};
    // Codes 0 to 8 index the table directly, e.g. 2 gives "No such file"; anything larger gives
    // the numeric form, e.g. "SFTP error 9".
    if (codice < std::size(testi)) return testi[codice];
    return "SFTP error " + std::to_string(codice);
}

void Protocollo::ricevi(std::string&& dati, bool fine) {
    std::lock_guard b(_mx);
    if (!fine && !_guasto.empty()) return;  // dopo un guasto il flusso non ha più senso
    if (fine) {
        // The first failure reason wins, and an empty close payload becomes a generic message.
        // Waiters are woken so that their predicates see _guasto and throw.
        if (_guasto.empty()) _guasto = dati.empty() ? "Connection closed" : dati;
        for (auto& [id, a] : _attese) a->cv.notify_all();
        if (_versione) _versione->cv.notify_all();
        return;
    }
    if (_ingresso.empty())
        _ingresso = std::move(dati);
    else
        _ingresso += dati;
    size_t p = 0;
    // Nine bytes is the smallest header worth inspecting: four of length, one of type, four of
    // request id. Example: n = 20 means the packet spans 24 bytes from p.
    while (_ingresso.size() - p >= 9) {
        Lettore l(std::string_view(_ingresso).substr(p, 4));
        const uint32_t n = l.u32();
        // A length below 5 cannot hold the type and id. Since the framing cannot be
        // resynchronised, the whole protocol is marked failed, every waiter is woken and the
        // buffer is discarded.
        if (n < 5 || n > PACCHETTO_MASSIMO) {
            _guasto = "SFTP: malformed reply from the server";
            for (auto& [id, a] : _attese) a->cv.notify_all();
            if (_versione) _versione->cv.notify_all();
            _ingresso.clear();
            return;
        }
        // The packet is incomplete: stop and keep the bytes from p for the next call.
        if (_ingresso.size() - p < 4 + size_t(n)) break;
        const auto tipo = static_cast<uint8_t>(_ingresso[p + 4]);
        // FXP_VERSION carries the version where other replies carry an id, so it goes to the
        // dedicated _versione wait and its body is not kept.
        if (tipo == FXP_VERSION) {
            if (_versione) {
                _versione->risposta.tipo = tipo;
                _versione->pronta = true;
                _versione->cv.notify_all();
            }
        } else {
            Lettore li(std::string_view(_ingresso).substr(p + 5, 4));
            const uint32_t id = li.u32();
            // A reply whose id has no wait (timed out or removed by dimentica) is dropped.
            auto it = _attese.find(id);
            if (it != _attese.end()) {
                auto a = it->second;
                _attese.erase(it);
                a->risposta.tipo = tipo;
                // corpo starts after the id, so its length is n minus the type byte and the four
                // id bytes.
                a->risposta.corpo.assign(_ingresso, p + 9, n - 5);
                a->pronta = true;
                a->cv.notify_all();
            }
        }
        p += 4 + n;
    }
    // All consumed packets are removed in one erase, leaving only a trailing partial packet.
    _ingresso.erase(0, p);
}

// The data callback captures only the Protocollo. The version wait is registered before INIT is
// queued, so a fast reply cannot find it missing.
void RichiesteSftp::avvia() {
    _canale = _m->apri(
        "sftp", true, [p = _p](std::string&& dati, bool fine) { p->ricevi(std::move(dati), fine); },
        FINESTRA);
    auto versione = std::make_shared<Attesa>();
    {
        std::lock_guard b(_p->_mx);
        _p->_versione = versione;
    }
    Scrittore w(FXP_INIT, 3);  // niente numero: il campo è la versione
    _m->accoda_urgente(*_canale, w.fine());
    Risposta r = attendi(versione, "Cannot start sftp");
    if (r.tipo != FXP_VERSION) throw Errore("Cannot start sftp: unexpected reply");
}

// The wait is registered under the request id before the packet is queued, so the reply cannot
// arrive before its entry exists. Nothing is sent if the protocol has already failed.
std::shared_ptr<Attesa> RichiesteSftp::manda(Scrittore& w, bool massa) {
    auto a = std::make_shared<Attesa>();
    std::string pacchetto = w.fine();
    std::shared_ptr<StatoCanale> canale;
    {
        std::lock_guard b(_p->_mx);
        if (!_p->_guasto.empty()) throw Errore(_p->_guasto);
        canale = _canale;
        _p->_attese[_id_di(pacchetto)] = a;
    }
    if (massa)
        _m->accoda_massa(*canale, std::move(pacchetto));
    else
        _m->accoda_urgente(*canale, pacchetto);
    return a;
}

// Ids are taken under _mx, so concurrent callers get distinct numbers.
Scrittore RichiesteSftp::nuova(uint8_t tipo, size_t riserva) {
    std::lock_guard b(_p->_mx);
    return Scrittore(tipo, _p->_prossimo++, riserva);
}

Risposta RichiesteSftp::richiedi(Scrittore& w, const std::string& contesto) {
    return attendi(manda(w), contesto);
}

void RichiesteSftp::stato_ok(const Risposta& r, const std::string& contesto) {
    if (r.tipo != FXP_STATUS) throw Errore(contesto + ": unexpected reply");
    Lettore l(r.corpo);
    const uint32_t codice = l.u32();
    if (codice != FX_OK) throw Errore(contesto + ": " + testo_stato_sftp(codice));
}

void RichiesteSftp::errore_risposta(const Risposta& r, const std::string& contesto) {
    if (r.tipo == FXP_STATUS) {
        Lettore l(r.corpo);
        throw Errore(contesto + ": " + testo_stato_sftp(l.u32()));
    }
    throw Errore(contesto + ": unexpected reply");
}

// For FXP_OPEN, the path is followed by pflags and an attribute block that sets only the
// permissions when modo is non-negative, or is a bare zero flag word otherwise. Any reply other
// than FXP_HANDLE throws.
std::string RichiesteSftp::apri_maniglia(uint8_t tipo, const std::string& percorso, uint32_t flag,
                                         int modo) {
    Scrittore w = nuova(tipo);
    w.stringa(percorso);
    if (tipo == FXP_OPEN) {
        w.u32(flag);
        if (modo >= 0)
            w.u32(ATTR_PERMISSIONS).u32(static_cast<uint32_t>(modo));
        else
            w.u32(0);
    }
    Risposta r = richiedi(w, percorso);
    if (r.tipo != FXP_HANDLE) errore_risposta(r, percorso);
    Lettore l(r.corpo);
    return std::string(l.stringa());
}

// With controlla false, every exception is swallowed and the CLOSE reply is not awaited.
void RichiesteSftp::chiudi_maniglia(const std::string& h, const std::string& contesto,
                                    bool controlla) {
    try {
        Scrittore w = nuova(FXP_CLOSE);
        w.stringa(h);
        auto a = manda(w);
        if (controlla) stato_ok(attendi(a, contesto), contesto);
    } catch (...) {
        if (controlla) throw;
    }
}

// Removes every pending wait whose Attesa pointer appears in volo; the second member of each pair
// plays no part here.
void RichiesteSftp::dimentica(const Volo& volo) {
    std::lock_guard b(_p->_mx);
    for (auto it = _p->_attese.begin(); it != _p->_attese.end();) {
        bool nostra = false;
        for (auto& [a, x] : volo)
            if (a == it->second) nostra = true;
        it = nostra ? _p->_attese.erase(it) : std::next(it);
    }
}

void RichiesteSftp::controlla_canale() {
    std::lock_guard b(_p->_mx);
    if (!_p->_guasto.empty()) throw Errore(_p->_guasto);
}

// Detaches the channel and wakes all waiters so that they throw. lascia is called after _mx is
// released.
void RichiesteSftp::chiudi_canale() {
    std::shared_ptr<StatoCanale> c;
    {
        std::lock_guard b(_p->_mx);
        if (_p->_guasto.empty()) _p->_guasto = "The SFTP channel is closed";
        c = std::move(_canale);
        for (auto& [id, a] : _p->_attese) a->cv.notify_all();
        if (_p->_versione) _p->_versione->cv.notify_all();
    }
    if (c) _m->lascia(c);
}

std::shared_ptr<StatoCanale> RichiesteSftp::_canale_attuale() {
    std::lock_guard b(_p->_mx);
    if (!_canale) throw Errore("The SFTP channel is closed");
    return _canale;
}

// The id follows the four length bytes and the type byte, at offset 5.
uint32_t RichiesteSftp::_id_di(const std::string& pacchetto) {
    Lettore l(std::string_view(pacchetto).substr(5, 4));
    return l.u32();
}

// On timeout the wait is removed so that a late reply is dropped. The message rounds up, e.g. 1500
// ms reads "2 s".
Risposta RichiesteSftp::attendi(const std::shared_ptr<Attesa>& a, const std::string& contesto) {
    std::unique_lock b(_p->_mx);
    const auto limite = _m->timeout_rete();
    if (!a->cv.wait_until(b, Orologio::now() + limite,
                          [&] { return a->pronta || !_p->_guasto.empty(); })) {
        // La risposta che arriverà tardi non troverà nessuno ad attenderla.
        for (auto it = _p->_attese.begin(); it != _p->_attese.end(); ++it)
            if (it->second == a) {
                _p->_attese.erase(it);
                break;
            }
        throw Errore(contesto + ": no answer from the server within " +
                     std::to_string((limite.count() + 999) / 1000) + " s");
    }
    // Woken by a failure with no reply: the failure text is thrown, prefixed by contesto when one
    // is given.
    if (!a->pronta) throw Errore(contesto.empty() ? _p->_guasto : contesto + ": " + _p->_guasto);
    return std::move(a->risposta);
}

}  // namespace ormeggio::ssh
