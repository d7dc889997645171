#include "browser/trasferimenti.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <map>
#include <set>
#include <utility>
#include <stdexcept>
#include <vector>

#include "base/i18n.h"

namespace ormeggio {

namespace {

std::mutex mx_in_uso;
std::set<std::string>& nomi_in_uso() {
    static std::set<std::string> s;
    return s;
}

std::mutex mx_da_verificare;
std::map<std::string, std::vector<std::pair<std::string, std::string>>>& sospesi() {
    static std::map<std::string, std::vector<std::pair<std::string, std::string>>> v;
    return v;
}

}  // namespace

void Trasferimenti::da_verificare(const std::string& chiave,
                                  const std::vector<std::pair<std::string, std::string>>& coppie,
                                  const std::vector<size_t>& quali) {
    std::lock_guard b(mx_da_verificare);
    for (size_t i : quali) sospesi()[chiave].push_back(coppie[i]);
}

std::vector<std::pair<std::string, std::string>> Trasferimenti::prendi_da_verificare(
    const std::string& chiave) {
    std::lock_guard b(mx_da_verificare);
    auto it = sospesi().find(chiave);
    if (it == sospesi().end()) return {};
    auto r = std::move(it->second);
    sospesi().erase(it);
    return r;
}

namespace {
std::set<std::string>& interrotti() {
    static std::set<std::string> s;
    return s;
}
}  // namespace

void Trasferimenti::segna_interrotto(const std::string& chiave_lavoro) {
    std::lock_guard b(mx_da_verificare);
    interrotti().insert(chiave_lavoro);
}

bool Trasferimenti::era_interrotto(const std::string& chiave_lavoro) {
    std::lock_guard b(mx_da_verificare);
    return interrotti().erase(chiave_lavoro) > 0;
}

std::string Trasferimenti::chiave_server() {
    if (!remoto->client) throw std::runtime_error(t("canale SFTP non aperto"));
    const std::string cartella = _cartella_temporanea();
    return remoto->client->impronta_host() + "|" + cartella;
}

void Trasferimenti::in_uso(const std::string& nome, bool si) {
    std::lock_guard b(mx_in_uso);
    if (si)
        nomi_in_uso().insert(nome);
    else
        nomi_in_uso().erase(nome);
}

void Trasferimenti::_togli_rimasti(const std::string& cartella) {
    const std::string nostri = std::string(_PREFISSO_TEMPORANEO) + "-" + std::to_string(::getpid()) + "-";
    const auto adesso = static_cast<int64_t>(std::time(nullptr));
    try {
        std::vector<std::string> via;
        for (const auto& v : remoto->sftp->elenca(cartella)) {
            if (v.e_cartella()) continue;
            if (v.nome.rfind(nostri, 0) != 0) {
                // Di un'altra esecuzione del programma (o di un altro computer dello
                // stesso utente): nessun lavoro dura tanto, chi lo scriveva non c'è più.
                if (v.nome.rfind(".ormeggio-", 0) == 0 && v.modificato > 0 &&
                    adesso - v.modificato > ETA_MASSIMA_ALTRUI)
                    via.push_back(cartella + "/" + v.nome);
                continue;
            }
            std::lock_guard b(mx_in_uso);
            if (!nomi_in_uso().count(v.nome)) via.push_back(cartella + "/" + v.nome);
        }
        if (!via.empty()) remoto->sftp->rimuovi_molti(via);
    } catch (...) {
    }
}

std::string Trasferimenti::_cartella_temporanea() {
    if (auto nota = _cartella_tmp_remota.load()) return *nota;
    if (!remoto->sftp) throw std::runtime_error(t("canale SFTP non aperto"));
    const std::string cartella = remoto->sftp->normalizza(".") + "/" + _PREFISSO_TEMPORANEO;
    bool c_e = false;
    try {
        remoto->sftp->lstat(cartella);
        c_e = true;
    } catch (...) {
    }
    if (!c_e) {
        remoto->sftp->crea_cartella(cartella, 0700);
    } else {
        try {
            remoto->sftp->chmod(cartella, 0700);
        } catch (...) {
        }
    }
    _cartella_tmp_remota.store(std::make_shared<const std::string>(cartella));
    _togli_rimasti(cartella);
    return cartella;
}

void Trasferimenti::_togli_temporaneo_in_home(const std::string& percorso) {
    try {
        if (remoto->sftp) remoto->sftp->rimuovi(percorso);
    } catch (...) {
    }
}

std::string Trasferimenti::nome_temporaneo(const std::string& prefisso, const std::string& nome) {
    static std::atomic<unsigned long> contatore{0};
    std::string testa = prefisso + "-" + std::to_string(::getpid()) + "-" +
                        std::to_string(++contatore) + "-";
    std::string coda = nome;
    if (testa.size() + coda.size() > 255) coda = coda.substr(coda.size() - (255 - testa.size()));
    return testa + coda;
}

}  // namespace ormeggio
