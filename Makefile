# I due comandi del README: make run, make test. make package fa il pacchetto Debian.
BUILD ?= build
PACCHETTO ?= build-pacchetto
.PHONY: all build run test bench package setup setup-test setup-pacchetto clean

all: build

setup:
	@scripts/setup

setup-test:
	@scripts/setup --test

setup-pacchetto:
	@scripts/setup --pacchetto

build: setup
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja
	@cmake --build $(BUILD)

run: build
	$(BUILD)/ormeggio

test: setup-test build
	@scripts/test

bench: setup-test build
	@scripts/bench

# Da una build pulita, senza prove, con i flag di compilazione di Debian (hardening).
package: setup-pacchetto
	rm -rf $(PACCHETTO)
	eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)" && \
	  CFLAGS="$$CFLAGS $$CPPFLAGS" CXXFLAGS="$$CXXFLAGS $$CPPFLAGS" \
	  cmake -S . -B $(PACCHETTO) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(PACCHETTO)
	cd $(PACCHETTO) && cpack
	rm -f ormeggio_*.deb
	cp $(PACCHETTO)/ormeggio_*.deb .

clean:
	rm -rf $(BUILD) $(PACCHETTO)
