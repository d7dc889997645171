// Apertura della connessione: nome, socket, scambio delle chiavi, chiave dell'host,
// autenticazione. Tutto entro il limite di connessione, ricerca del nome compresa.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>

#include <openssl/evp.h>

#include "base/esadecimale.h"
#include "sessions/ssh/motore.h"

namespace ormeggio::ssh {

namespace {

struct Indirizzi {
    int esito = 0;
    addrinfo* lista = nullptr;
    ~Indirizzi() {
        if (lista) ::freeaddrinfo(lista);
    }
};

// getaddrinfo non ha un limite di tempo: gira su un thread suo, che chi attende può
// abbandonare allo scadere.
std::shared_ptr<Indirizzi> risolvi(const std::string& host, int porta, Scadenza scadenza,
                                   int limite) {
    auto promessa = std::make_shared<std::promise<std::shared_ptr<Indirizzi>>>();
    auto futuro = promessa->get_future();
    std::thread([host, porta, promessa] {
        auto r = std::make_shared<Indirizzi>();
        addrinfo suggerimenti{};
        suggerimenti.ai_family = AF_UNSPEC;
        suggerimenti.ai_socktype = SOCK_STREAM;
        r->esito = ::getaddrinfo(host.c_str(), std::to_string(porta).c_str(), &suggerimenti,
                                 &r->lista);
        promessa->set_value(r);
    }).detach();
    if (futuro.wait_until(scadenza) != std::future_status::ready)
        throw Errore("Cannot resolve " + host + ": no answer from the name server within " +
                     std::to_string(limite) + " s");
    auto r = futuro.get();
    if (r->esito != 0) throw Errore("Cannot resolve " + host + ": " + ::gai_strerror(r->esito));
    return r;
}

int connetti_tcp(const ParametriConnessione& p, Scadenza scadenza, int limite) {
    const std::string dove = p.host + ":" + std::to_string(p.porta);
    auto indirizzi = risolvi(p.host, p.porta, scadenza, limite);
    std::string ultimo = "no address";
    for (addrinfo* a = indirizzi->lista; a; a = a->ai_next) {
        int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            ultimo = std::strerror(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            ultimo = std::strerror(errno);
            ::close(fd);
            continue;
        }
        int errore_socket = 0;
        for (;;) {
            auto resta =
                std::chrono::duration_cast<std::chrono::milliseconds>(scadenza - Orologio::now());
            if (resta.count() <= 0) {
                errore_socket = ETIMEDOUT;
                break;
            }
            pollfd pf{fd, POLLOUT, 0};
            int n = ::poll(&pf, 1, static_cast<int>(resta.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                errore_socket = errno;
                break;
            }
            if (n == 0) continue;
            socklen_t l = sizeof errore_socket;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &errore_socket, &l);
            break;
        }
        if (errore_socket == 0) {
            int uno = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
            return fd;
        }
        ::close(fd);
        if (errore_socket == ETIMEDOUT)
            throw Errore("Cannot connect to " + dove + ": no answer within " +
                         std::to_string(limite) + " s");
        ultimo = std::strerror(errore_socket);
    }
    throw Errore("Cannot connect to " + dove + ": " + ultimo);
}

// Allo scadere chiude il socket: ogni attesa bloccante di libssh finisce subito.
class Guardiano {
  public:
    Guardiano(int fd, Scadenza scadenza) {
        _t = std::thread([this, fd, scadenza] {
            std::unique_lock b(_m);
            if (!_cv.wait_until(b, scadenza, [&] { return _finito; })) {
                _scaduto = true;
                ::shutdown(fd, SHUT_RDWR);
            }
        });
    }
    ~Guardiano() {
        {
            std::lock_guard b(_m);
            _finito = true;
        }
        _cv.notify_all();
        _t.join();
    }
    bool scaduto() {
        std::lock_guard b(_m);
        return _scaduto;
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _finito = false, _scaduto = false;
    std::thread _t;
};

std::string errore_di(ssh_session s) {
    const char* e = ssh_get_error(s);
    return e && *e ? e : "unknown error";
}

// Una chiave privata che non si lascia caricare: cifrata (passphrase mancante o
// sbagliata) o di un tipo che non conosciamo.
bool chiave_cifrata(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string testo((std::istreambuf_iterator<char>(in)), {});
    if (testo.find("ENCRYPTED") != std::string::npos) return true;
    const std::string inizio = "-----BEGIN OPENSSH PRIVATE KEY-----";
    auto i = testo.find(inizio);
    if (i == std::string::npos) return false;
    i += inizio.size();
    auto f = testo.find("-----END", i);
    std::string b64;
    for (char c : testo.substr(i, f == std::string::npos ? std::string::npos : f - i))
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') b64 += c;
    // Bastano i primi byte: "openssh-key-v1\0", poi la stringa del cifrario.
    std::string dati;
    uint32_t acc = 0;
    int bit = 0;
    for (char c : b64.substr(0, 64)) {
        const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        acc = (acc << 6) | static_cast<uint32_t>(std::strchr(tab, c) - tab);
        bit += 6;
        if (bit >= 8) {
            bit -= 8;
            dati += static_cast<char>((acc >> bit) & 0xff);
        }
    }
    const size_t magia = 15;
    if (dati.size() < magia + 4) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(dati.data() + magia);
    const size_t l = (size_t(u[0]) << 24) | (size_t(u[1]) << 16) | (size_t(u[2]) << 8) | u[3];
    return dati.substr(magia + 4, l) != "none";
}

int nessuna_frase(const char*, char*, size_t, int, int, void*) { return -1; }

bool autentica_con_chiave(ssh_session s, const ParametriConnessione& p, std::string* errore) {
    if (::access(p.chiave.c_str(), R_OK) != 0) {
        *errore = "Cannot read the key file " + p.chiave + ": " + std::strerror(errno);
        return false;
    }
    ssh_key chiave = nullptr;
    // Senza passphrase libssh non deve mai chiederla al terminale.
    const int rc =
        ssh_pki_import_privkey_file(p.chiave.c_str(), p.passphrase ? p.passphrase->c_str() : nullptr,
                                    nessuna_frase, nullptr, &chiave);
    if (rc != SSH_OK) {
        if (!chiave_cifrata(p.chiave))
            *errore = "The key file " + p.chiave +
                      " is not a private key this program can use (RSA, ECDSA or Ed25519, in "
                      "OpenSSH or PEM format)";
        else if (p.passphrase && !p.passphrase->empty())
            *errore = "Cannot decrypt the key file " + p.chiave + ": wrong passphrase";
        else
            *errore = "The key file " + p.chiave + " is protected by a passphrase: type it in";
        return false;
    }
    const int esito = ssh_userauth_publickey(s, nullptr, chiave);
    ssh_key_free(chiave);
    if (esito == SSH_AUTH_SUCCESS) return true;
    if (esito == SSH_AUTH_ERROR)
        throw Errore("Authentication: " + errore_di(s));
    *errore = "Authentication failed: the server refused the key " + p.chiave;
    return false;
}

// Una chiave della configurazione: si usa solo se non chiede una passphrase, come
// farebbe ssh senza un terminale. Vero se il server l'ha accettata.
bool autentica_con_chiave_config(ssh_session s, const std::string& file, std::string* rifiutate) {
    if (::access(file.c_str(), R_OK) != 0) return false;
    ssh_key chiave = nullptr;
    if (ssh_pki_import_privkey_file(file.c_str(), nullptr, nessuna_frase, nullptr, &chiave) !=
        SSH_OK)
        return false;
    const int esito = ssh_userauth_publickey(s, nullptr, chiave);
    ssh_key_free(chiave);
    if (esito == SSH_AUTH_SUCCESS) return true;
    if (esito == SSH_AUTH_ERROR) throw Errore("Authentication: " + errore_di(s));
    *rifiutate += (rifiutate->empty() ? "" : ", ") + file;
    return false;
}

// Nell'ordine: la chiave del modulo, l'agente (se la configurazione non lo esclude),
// le chiavi della configurazione, la password.
void autentica(ssh_session s, const ParametriConnessione& p) {
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) throw Errore("Authentication: " + errore_di(s));
    const int metodi = ssh_userauth_list(s, nullptr);

    std::string errore_chiave;
    if (!p.chiave.empty()) {
        if (autentica_con_chiave(s, p, &errore_chiave)) return;
    }
    bool agente_provato = false;
    if (const char* agente = std::getenv("SSH_AUTH_SOCK");
        agente && *agente && !p.solo_identita) {
        agente_provato = true;
        rc = ssh_userauth_agent(s, nullptr);
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR && !ssh_is_connected(s))
            throw Errore("Authentication: " + errore_di(s));
    }
    std::string rifiutate;
    for (const auto& file : p.chiavi_config)
        if (autentica_con_chiave_config(s, file, &rifiutate)) return;
    if (p.password) {
        const char* pw = p.password->c_str();
        std::string e =
            "The server accepts neither password nor keyboard-interactive authentication";
        if (metodi & SSH_AUTH_METHOD_PASSWORD) {
            rc = ssh_userauth_password(s, nullptr, pw);
            if (rc == SSH_AUTH_SUCCESS) return;
            if (rc == SSH_AUTH_ERROR) throw Errore("Authentication: " + errore_di(s));
            e = "Authentication failed (user name or password refused)";
        }
        if (metodi & SSH_AUTH_METHOD_INTERACTIVE) {
            rc = ssh_userauth_kbdint(s, nullptr, nullptr);
            while (rc == SSH_AUTH_INFO) {
                // Ogni domanda riceve la password: con PAM l'unica domanda è quella.
                const int n = ssh_userauth_kbdint_getnprompts(s);
                for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), pw);
                rc = ssh_userauth_kbdint(s, nullptr, nullptr);
            }
            if (rc == SSH_AUTH_SUCCESS) return;
            if (rc == SSH_AUTH_ERROR) throw Errore("Authentication: " + errore_di(s));
            e = "Authentication failed (user name or password refused)";
        }
        if (!errore_chiave.empty()) e = errore_chiave + "; " + e;
        throw Errore(e);
    }
    if (p.e_salto && (metodi & (SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_INTERACTIVE)))
        throw Errore("the server asks " + p.utente +
                     " for a password; a jump host is reached only with the SSH agent or the "
                     "keys of ~/.ssh/config (IdentityFile)");
    if (!errore_chiave.empty()) throw Errore(errore_chiave);
    if (agente_provato)
        throw Errore("SSH agent: the agent has no key that the server accepts" +
                     (rifiutate.empty() ? std::string() : "; keys refused: " + rifiutate));
    if (!rifiutate.empty()) throw Errore("Authentication failed: the server refused the keys " + rifiutate);
    throw Errore("No password, key file or SSH agent to authenticate with");
}

ChiaveHost nome_chiave(const ParametriConnessione& p) {
    return {p.alias_chiave.empty() ? p.host : p.alias_chiave, p.porta, {}, {}, p.file_host_noti};
}

ChiaveHost chiave_host(ssh_session s, const ParametriConnessione& p, std::string* impronta) {
    ChiaveHost k = nome_chiave(p);
    ssh_key chiave = nullptr;
    if (ssh_get_server_publickey(s, &chiave) != SSH_OK) throw Errore("No host key from the server");
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(chiave, &b64) == SSH_OK && b64) {
        const std::string testo(b64);
        ssh_string_free_char(b64);
        std::string dati(testo.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(dati.data()),
                                      reinterpret_cast<const unsigned char*>(testo.data()),
                                      static_cast<int>(testo.size()));
        if (n > 0) {
            size_t l = static_cast<size_t>(n);
            // EVP_DecodeBlock conta anche i byte del riempimento.
            for (size_t i = testo.size(); i > 0 && testo[i - 1] == '='; --i) --l;
            dati.resize(l);
            k.blob = std::move(dati);
        }
    }
    unsigned char* hash = nullptr;
    size_t n = 0;
    if (ssh_get_publickey_hash(chiave, SSH_PUBLICKEY_HASH_SHA256, &hash, &n) == 0) {
        *impronta = esadecimale(hash, n);
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(chiave);
    if (k.blob.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(k.blob.data());
        const size_t l = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
        if (l <= k.blob.size() - 4) k.tipo = k.blob.substr(4, l);
    }
    return k;
}

}  // namespace

SessioneAperta apri_sessione(const ParametriConnessione& p) {
    const int limite = p.timeout_connessione_secondi > 0 ? p.timeout_connessione_secondi : 15;
    return apri_sessione(p, Orologio::now() + std::chrono::seconds(limite), limite, -1);
}

SessioneAperta apri_sessione(const ParametriConnessione& p, Scadenza scadenza, int limite,
                             int socket) {
    static const int iniziata = ssh_init();
    if (iniziata != SSH_OK) {
        if (socket >= 0) ::close(socket);
        throw Errore("Cannot initialise the SSH library");
    }
    const std::string dove = p.host + ":" + std::to_string(p.porta);
    const int fd = socket >= 0 ? socket : connetti_tcp(p, scadenza, limite);

    ssh_session s = ssh_new();
    if (!s) {
        ::close(fd);
        throw Errore("Cannot create the SSH session");
    }
    // La sessione possiede il socket da qui in poi: ssh_free lo chiude.
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    std::unique_ptr<ssh_session_struct, decltype(&ssh_free)> guardia(s, ssh_free);
    const bool no = false;
    const long secondi = limite;
    const unsigned int porta = static_cast<unsigned int>(p.porta);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &porta);
    if (!p.utente.empty()) ssh_options_set(s, SSH_OPTIONS_USER, p.utente.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secondi);
    // La fiducia nell'host la decide chi connette, non i file di libssh.
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // AES-GCM prima: con le istruzioni AES del processore è il cifrario più veloce.
    const char* cifrari =
        "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
        "aes128-ctr,aes256-ctr";
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, cifrari);
    ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, cifrari);
    if (p.algoritmi_host) {
        const std::string algoritmi = p.algoritmi_host(nome_chiave(p));
        if (!algoritmi.empty() && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, algoritmi.c_str()) != 0)
            throw Errore("Cannot set the host key algorithms: " + errore_di(s));
    }

    SessioneAperta aperta{nullptr, fd, {}};
    {
        Guardiano guardiano(fd, scadenza);
        auto scaduto = [&] { return guardiano.scaduto() || Orologio::now() >= scadenza; };
        if (ssh_connect(s) != SSH_OK) {
            if (scaduto())
                throw Errore("SSH handshake with " + dove + ": no answer within " +
                             std::to_string(limite) + " s");
            throw Errore("SSH handshake with " + dove + " failed: " + errore_di(s));
        }
        ChiaveHost chiave = chiave_host(s, p, &aperta.impronta);
        if (p.verifica_host && !p.verifica_host(chiave))
            throw ChiaveHostRifiutata("Host key of " + dove + " refused");
        try {
            autentica(s, p);
        } catch (const Errore&) {
            if (scaduto()) throw Errore("Authentication: no answer from the server");
            throw;
        }
        if (scaduto()) throw Errore("Authentication: no answer from the server");
    }
    aperta.sessione = guardia.release();
    return aperta;
}

namespace {

std::shared_ptr<Motore> avvia_motore(const SessioneAperta& a) {
    std::shared_ptr<Motore> motore;
    try {
        motore = std::make_shared<Motore>(a.sessione, a.socket);
    } catch (...) {
        ssh_free(a.sessione);
        throw;
    }
    motore->avvia();
    return motore;
}

std::string nome_tappa(const std::string& nome, const std::string& host, int porta) {
    const std::string dove = host + ":" + std::to_string(porta);
    return nome.empty() || nome == host ? dove : nome + " (" + dove + ")";
}

}  // namespace

std::shared_ptr<Connessione> Connessione::connetti(const ParametriConnessione& parametri) {
    // Da qui il processo tiene password e chiavi: un core dump le scriverebbe su disco,
    // e un altro processo dello stesso utente non deve poterle leggere con ptrace.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (parametri.salti.empty()) {
        SessioneAperta a = apri_sessione(parametri);
        return std::make_shared<ConnessioneLibssh>(avvia_motore(a), a.impronta);
    }
    // Una catena: ogni salto si apre sul tunnel del precedente, tutto entro un solo
    // limite. Un errore porta il nome della tappa dove la catena si è fermata.
    const int limite =
        parametri.timeout_connessione_secondi > 0 ? parametri.timeout_connessione_secondi : 15;
    const Scadenza scadenza = Orologio::now() + std::chrono::seconds(limite);
    std::vector<std::shared_ptr<Inoltro>> salti;
    int socket = -1;
    std::string precedente;
    auto apri = [&](const ParametriConnessione& p, const std::string& tappa) {
        try {
            return apri_sessione(p, scadenza, limite, socket);
        } catch (const ChiaveHostRifiutata&) {
            throw;
        } catch (const Errore& e) {
            throw ErroreTappa(tappa, e.what(), p.e_salto);
        }
    };
    auto tunnel = [&](const std::shared_ptr<Motore>& m, const std::string& host, int porta,
                      const std::string& tappa, bool salto) {
        try {
            salti.push_back(std::make_shared<Inoltro>(m, host, porta, scadenza));
        } catch (const Errore& e) {
            throw ErroreTappa(tappa, "cannot be reached through " + precedente + ": " + e.what(),
                              salto);
        }
        socket = salti.back()->prendi_socket();
    };
    for (size_t i = 0; i < parametri.salti.size(); ++i) {
        const Salto& salto = parametri.salti[i];
        ParametriConnessione p;
        p.host = salto.host;
        p.porta = salto.porta;
        p.utente = salto.utente;
        p.chiavi_config = salto.chiavi;
        p.solo_identita = salto.solo_identita;
        p.alias_chiave = salto.alias_chiave;
        p.file_host_noti = salto.file_host_noti;
        p.verifica_host = parametri.verifica_host;
        p.algoritmi_host = parametri.algoritmi_host;
        p.e_salto = true;
        const std::string tappa = nome_tappa(salto.nome, salto.host, salto.porta);
        auto m = avvia_motore(apri(p, tappa));
        precedente = tappa;
        if (i + 1 < parametri.salti.size()) {
            const Salto& dopo = parametri.salti[i + 1];
            tunnel(m, dopo.host, dopo.porta, nome_tappa(dopo.nome, dopo.host, dopo.porta), true);
        } else {
            tunnel(m, parametri.host, parametri.porta,
                   nome_tappa(parametri.host, parametri.host, parametri.porta), false);
        }
    }
    SessioneAperta a = apri(parametri, nome_tappa(parametri.host, parametri.host, parametri.porta));
    auto motore = avvia_motore(a);
    motore->tieni_salti(std::move(salti));
    return std::make_shared<ConnessioneLibssh>(std::move(motore), a.impronta);
}

std::unique_ptr<Canale> ConnessioneLibssh::apri_canale(const std::string& comando) {
    return crea_canale_exec(_m, comando);
}

std::shared_ptr<Sftp> ConnessioneLibssh::apri_sftp() { return crea_sftp(_m); }

}  // namespace ormeggio::ssh
