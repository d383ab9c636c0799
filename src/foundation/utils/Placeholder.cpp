// Replaced as this layer's code lands.
namespace qb::placeholder_foundation_utils {
int placeholder();
int placeholder() { return 0; }
}
