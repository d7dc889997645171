#pragma once
// Le richieste e le risposte del protocollo SFTP (versione 3) su un canale del
// motore. Ogni richiesta ha il suo numero e la sua attesa: le risposte arrivano a
// chi le aspetta in qualunque ordine, un elenco non aspetta la fine di un invio, e
// i trasferimenti tengono molte richieste in volo. Le operazioni sui file che
// usano queste richieste stanno in sftp.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sessions/ssh/motore.h"

namespace ormeggio::ssh {

enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
};
enum : uint32_t { FXF_READ = 1, FXF_WRITE = 2, FXF_CREAT = 8, FXF_TRUNC = 0x10 };
enum : uint32_t {
    ATTR_SIZE = 1,
    ATTR_UIDGID = 2,
    ATTR_PERMISSIONS = 4,
    ATTR_ACMODTIME = 8,
    ATTR_EXTENDED = 0x80000000u
};
constexpr uint32_t FX_OK = 0, FX_EOF = 1;
constexpr uint32_t FINESTRA = 8 << 20;
constexpr uint32_t PACCHETTO_MASSIMO = 1 << 20;

class Scrittore {
  public:
    Scrittore(uint8_t tipo, uint32_t id, size_t riserva = 64) {
        _s.reserve(riserva);
        _s.append(4, '\0');
        _s += static_cast<char>(tipo);
        u32(id);
    }
    Scrittore& u32(uint32_t v) {
        for (int i = 3; i >= 0; --i) _s += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    Scrittore& u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        return u32(static_cast<uint32_t>(v));
    }
    Scrittore& stringa(std::string_view v) {
        u32(static_cast<uint32_t>(v.size()));
        _s.append(v);
        return *this;
    }
    std::string& grezzo() { return _s; }
    std::string fine() {
        const auto n = static_cast<uint32_t>(_s.size() - 4);
        for (int i = 0; i < 4; ++i) _s[i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
        return std::move(_s);
    }

  private:
    std::string _s;
};

class Lettore {
  public:
    explicit Lettore(std::string_view d) : _d(d) {}
    uint32_t u32() {
        _serve(4);
        const auto* u = reinterpret_cast<const unsigned char*>(_d.data() + _p);
        _p += 4;
        return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
    }
    uint64_t u64() {
        const uint64_t alto = u32();
        return (alto << 32) | u32();
    }
    std::string_view stringa() {
        const uint32_t n = u32();
        _serve(n);
        auto v = _d.substr(_p, n);
        _p += n;
        return v;
    }

  private:
    void _serve(size_t n) {
        if (_d.size() - _p < n) throw Errore("SFTP: malformed reply from the server");
    }
    std::string_view _d;
    size_t _p = 0;
};

VoceSftp leggi_attributi(Lettore& l, std::string nome);
std::string testo_stato_sftp(unsigned long codice);

struct Risposta {
    uint8_t tipo = 0;
    std::string corpo;  // dopo il numero della richiesta
};

struct Attesa {
    bool pronta = false;
    Risposta risposta;
    std::condition_variable cv;
};

// Lo stato del protocollo: le richieste in attesa e i byte ricevuti a metà.
struct Protocollo {
    std::mutex _mx;
    uint32_t _prossimo = 1;
    std::map<uint32_t, std::shared_ptr<Attesa>> _attese;
    std::shared_ptr<Attesa> _versione;
    std::string _ingresso;
    std::string _guasto;

    // Sul thread di rete: ricompone i pacchetti e li consegna a chi li aspetta.
    void ricevi(std::string&& dati, bool fine);
};

// Richieste lasciate in volo: l'attesa di ognuna e un numero di chi le manda.
using Volo = std::deque<std::pair<std::shared_ptr<Attesa>, uint64_t>>;

// Il lato delle richieste di un client SFTP: si usa da qualsiasi thread.
class RichiesteSftp {
  public:
    explicit RichiesteSftp(std::shared_ptr<Motore> m) : _m(std::move(m)) {}
    RichiesteSftp(const RichiesteSftp&) = delete;
    RichiesteSftp& operator=(const RichiesteSftp&) = delete;

    // Apre il sottosistema e attende la versione del server.
    void avvia();
    std::shared_ptr<Attesa> manda(Scrittore& w, bool massa = false);
    Scrittore nuova(uint8_t tipo, size_t riserva = 64);
    Risposta richiedi(Scrittore& w, const std::string& contesto);
    void stato_ok(const Risposta& r, const std::string& contesto);
    [[noreturn]] void errore_risposta(const Risposta& r, const std::string& contesto);
    std::string apri_maniglia(uint8_t tipo, const std::string& percorso, uint32_t flag = 0,
                              int modo = -1);
    // Senza controllo (percorsi d'errore) la chiusura parte e non si attende.
    void chiudi_maniglia(const std::string& h, const std::string& contesto, bool controlla);
    // Dimentica le risposte che non servono più (richieste lasciate in volo).
    void dimentica(const Volo& volo);
    // Errore se il canale si è guastato: non risponderà più.
    void controlla_canale();
    void chiudi_canale();
    std::chrono::milliseconds timeout() const { return _m->timeout_rete(); }
    Risposta attendi(const std::shared_ptr<Attesa>& a, const std::string& contesto);

  protected:
    std::shared_ptr<StatoCanale> _canale_attuale();
    std::shared_ptr<Motore> _m;

  private:
    static uint32_t _id_di(const std::string& pacchetto);

    std::shared_ptr<StatoCanale> _canale;
    // Tenuto vivo anche dal thread di rete, che non deve mai tenere vivo il motore.
    std::shared_ptr<Protocollo> _p = std::make_shared<Protocollo>();
};

}  // namespace ormeggio::ssh
